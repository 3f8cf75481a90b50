// From a free-form service alias and a target-language name to decisions:
// which provider synthesises, which ElevenLabs model it asks for, and
// whether the provider may be asked for that language at all. The language
// never changes the provider.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::tts {

enum class TtsProvider { IndexTTS2, VClone, ElevenLabs };

// "indextts2", "vclone", "elevenlabs".
std::string_view provider_id(TtsProvider provider);

// The alias as compared with the tables: "indextts2" when empty, then
// stripped of surrounding white space and lower-cased.
std::string normalize_tts_alias(std::string_view service);

// Whether the normalised alias is one of IndexTTS2's own (an unknown alias
// is not, although it routes to IndexTTS2).
bool is_indextts2_alias(std::string_view service);

// The provider of an alias; IndexTTS2 for any alias outside the tables.
TtsProvider resolve_tts_service(std::string_view service);

// The ElevenLabs model an alias asks for, or none (the proxy's default).
std::optional<std::string> elevenlabs_model_for_service(std::string_view service);

// Languages the basic IndexTTS2 service may synthesise (Chinese, English);
// an empty name passes.
bool is_supported_tts_language(std::string_view language);

// Language and dialect markers of the voice-clone service, matched as
// substrings of the lower-cased language name.
inline constexpr std::array<std::string_view, 29> VCLONE_LANGUAGE_TOKENS = {
    "chinese",      "mandarin", "english", "french",   "german",  "japanese",     "korean",
    "russian",      "portuguese", "thai",  "indonesian", "vietnamese", "cantonese", "yue",
    "northeastern", "gansu",    "guizhou", "henan",    "hubei",   "jiangxi",      "minnan",
    "ningxia",      "shanxi",   "shaanxi", "shandong", "shanghainese", "sichuanese", "tianjin",
    "yunnan",
};

// Languages the voice-clone service may synthesise; an empty name passes.
bool is_vclone_supported_language(std::string_view language);

}  // namespace qvn::tts
