/*
 * Checks the keyterm splitting, the option mapping and its query form, first separately and then
 * chained. Order is part of each comparison, since the mapping is compared as dumped text and the
 * query as a list of pairs.
 */
#include "asr/deepgram_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace qvn::asr {
namespace {

using Pairs = http::Query;

TEST(DeepgramKeyterms, Table) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  };
  // The ideographic space U+3000 and the no-break space U+00A0 are trimmed like ASCII blanks, but
  // a full-width comma does not split, so the fifth row stays one term.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\u3000 ", {}},
      {" ModelScope , Hugging Face,,  Nova-3 ,", {"ModelScope", "Hugging Face", "Nova-3"}},
      {"GPU,GPU", {"GPU", "GPU"}},
      {"模型，下载，部署", {"模型，下载，部署"}},
      {"\u3000量化\u3000,\u00A0显存", {"量化", "显存"}},
      {",,,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_deepgram_keyterms(c.raw), c.want) << c.raw;
}

TEST(DeepgramOptions, MappingOrderAndValues) {
  json::Json o = _deepgram_options("zh-CN", true, false, true, true, "a, b");
  EXPECT_EQ(json::dumps(o),
            R"({"model": "nova-3", "version": "latest", "smart_format": true, "utterances": false, )"
            R"("utt_split": 0.8, "paragraphs": true, "keyterm": ["a", "b"], "language": "zh-CN"})");
  // Only diarize differs between the two calls, so equality shows that it has no effect.
  EXPECT_EQ(_deepgram_options("en", true, true, true, true, "x"), _deepgram_options("en", true, true, true, false, "x"));
  EXPECT_FALSE(_deepgram_options("en").contains("keyterm"));
  EXPECT_FALSE(_deepgram_options("en").contains("diarize"));
}

TEST(DeepgramQueryParams, EveryFlagCombination) {
  for (int mask = 0; mask < 8; ++mask) {
    // Each bit of mask drives one flag: mask 5 turns smart_format and paragraphs on and leaves
    // utterances off.
    const bool sf = mask & 1;
    const bool ut = mask & 2;
    const bool pg = mask & 4;
    auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
    for (const std::string keywords : {"", "ModelScope", "ModelScope, Hugging Face, ModelScope"}) {
      Pairs want = {{"model", "nova-3"}, {"version", "latest"}, {"smart_format", tf(sf)},
                    {"utterances", tf(ut)}, {"utt_split", "0.8"}, {"paragraphs", tf(pg)}};
      // Keyterms belong between paragraphs and language, one pair each, with the repeated
      // ModelScope sent twice; an empty keywords text adds none.
      for (const auto& k : _deepgram_keyterms(keywords)) want.emplace_back("keyterm", k);
      want.emplace_back("language", "es-419");
      for (bool diarize : {true, false}) {
        EXPECT_EQ(_deepgram_query_params(_deepgram_options("es-419", sf, ut, pg, diarize, keywords)), want)
            << mask << " [" << keywords << "]";
      }
    }
  }
}

TEST(DeepgramQueryParams, RepeatedKeytermsAndTextForms) {
  Pairs got = _deepgram_query_params(_deepgram_options("en", true, true, true, true, "one,two,one"));
  Pairs keyterms;
  for (const auto& p : got) {
    if (p.first == "keyterm") keyterms.push_back(p);
  }
  EXPECT_EQ(keyterms, (Pairs{{"keyterm", "one"}, {"keyterm", "two"}, {"keyterm", "one"}}));

  json::Json custom = json::Json::object();
  custom["n"] = 3;
  custom["f"] = 1e-05;
  // The empty list must vanish from the expected pairs, while the mixed list gives one pair per
  // element under the same key.
  custom["empty"] = json::Json::array();
  custom["list"] = json::Json::array({true, 2.5, "x"});
  custom["big"] = json::big_integer("18446744073709551616");
  EXPECT_EQ(_deepgram_query_params(custom), (Pairs{{"n", "3"}, {"f", "1e-05"}, {"list", "true"}, {"list", "2.5"},
                                                  {"list", "x"}, {"big", "18446744073709551616"}}));
}

}  // namespace
}  // namespace qvn::asr
