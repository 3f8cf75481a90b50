/*
 * Checks the routing decisions with two tables, one of service aliases and one of language names.
 * Each alias is put through provider, model and index-alias lookup together, so disagreement
 * between the tables behind them shows up in one row. Each language is put to both the basic and
 * the voice-clone check.
 */
#include "tts/routing.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qvn::tts {
namespace {

TEST(ServiceRouting, AliasesGiveProviderAndModel) {
  struct Case {
    std::string alias;
    TtsProvider provider;
    std::optional<std::string> model;
    // Tells a known IndexTTS2 alias from one that only falls back to it: "auto" and "google" have
    // the same provider, but only "auto" is true here.
    bool index_alias;
  };
  // A missing model is not an error: "11labs" and "eleven" choose ElevenLabs without naming a
  // model. Mixed case and outer white space must not matter, while a hyphen in place of an
  // underscore does.
  const Case cases[] = {
      {"", TtsProvider::IndexTTS2, std::nullopt, true},
      {"   ", TtsProvider::IndexTTS2, std::nullopt, false},  // blank after stripping: unknown
      {"indextts2", TtsProvider::IndexTTS2, std::nullopt, true},
      {"Auto", TtsProvider::IndexTTS2, std::nullopt, true},
      {"siliconflow", TtsProvider::IndexTTS2, std::nullopt, true},
      {"  VClone \t", TtsProvider::VClone, std::nullopt, false},
      {"vc", TtsProvider::VClone, std::nullopt, false},
      {"clone_plus", TtsProvider::VClone, std::nullopt, false},
      {"advanced-clone", TtsProvider::IndexTTS2, std::nullopt, false},  // hyphen: unknown
      {"11labs", TtsProvider::ElevenLabs, std::nullopt, false},
      {"eleven", TtsProvider::ElevenLabs, std::nullopt, false},
      {"ELEVENLABS_V3", TtsProvider::ElevenLabs, "eleven_v3", false},
      {"Eleven_Flash", TtsProvider::ElevenLabs, "eleven_flash_v2_5", false},
      {"eleven_flash_v2_5", TtsProvider::ElevenLabs, "eleven_flash_v2_5", false},
      {"elevenlabs_v2", TtsProvider::ElevenLabs, "eleven_multilingual_v2", false},
      {"eleven_multilingual_v2", TtsProvider::ElevenLabs, "eleven_multilingual_v2", false},
      {"elevenlabs_flash_v2", TtsProvider::IndexTTS2, std::nullopt, false},  // no prefix matching
      {"google", TtsProvider::IndexTTS2, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_tts_service(c.alias), c.provider) << "'" << c.alias << "'";
    EXPECT_EQ(elevenlabs_model_for_service(c.alias), c.model) << "'" << c.alias << "'";
    EXPECT_EQ(is_indextts2_alias(c.alias), c.index_alias) << "'" << c.alias << "'";
  }
  EXPECT_EQ(provider_id(TtsProvider::IndexTTS2), "indextts2");
  EXPECT_EQ(provider_id(TtsProvider::VClone), "vclone");
  EXPECT_EQ(provider_id(TtsProvider::ElevenLabs), "elevenlabs");
}

TEST(LanguageRouting, ProvidersAcceptLanguagesByMarker) {
  struct Case {
    std::string language;
    bool basic;
    bool vclone;
  };
  // "Cantonese" and "Yue" pass only the voice-clone check, because the basic markers are just
  // "chinese", "mandarin" and "english". "Shaanxi" and "Shanxi" each need their own marker, since
  // neither spelling contains the other. Text around a marker does no harm, as in "English (United
  // States)".
  const Case cases[] = {
      {"", true, true},
      {"Chinese", true, true},
      {"MANDARIN", true, true},
      {"English (United States)", true, true},
      {"Cantonese", false, true},
      {"Japanese", false, true},
      {"Portuguese (Brazil)", false, true},
      {"Shaanxi dialect", false, true},
      {"Shanxi", false, true},
      {"Sichuanese", false, true},
      {"Yue", false, true},
      {"Spanish", false, false},
      {"Italian", false, false},
      {"Arabic", false, false},
      {"xthaiy", false, true},  // plain substring matching
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_supported_tts_language(c.language), c.basic) << c.language;
    EXPECT_EQ(is_vclone_supported_language(c.language), c.vclone) << c.language;
  }
}

}  // namespace
}  // namespace qvn::tts
