/*
 * Checks the label lookup from both sides, accepted and refused, and guards the shape of the table
 * against accidental edits.
 */
#include "asr/language_map.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace qvn::asr {
namespace {

// Gives the error text, or a marker when the label is accepted, so that a wrongly accepted label
// shows up as a plain mismatch.
std::string refusal_of(const json::Json& label) {
  try {
    require_language_code(label);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(LanguageMap, AcceptsExactLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"English", "en"},
      {"Chinese (Mandarin, Mainland)", "zh-CN"},
      {"Spanish (Latin America)", "es-419"},
      {"Hindi (Latin)", "hi-Latn"},
      {"Norwegian", "no"},
      {"Tamasheq", "tmh"},
      {"Vietnamese", "vi"},
  };
  for (const auto& [label, code] : cases) EXPECT_EQ(require_language_code(json::Json(label)), code) << label;
}

TEST(LanguageMap, RefusesAnythingElseWithTheOneMessage) {
  // Near misses of valid labels: other case, a leading space, the code in place of the label, a
  // missing comma; then values that are empty or not text.
  const std::vector<json::Json> refused = {
      json::Json("english"), json::Json(" English"), json::Json("en"),
      json::Json("Chinese (Mandarin Mainland)"), json::Json(nullptr), json::Json(""),
      json::Json(4), json::Json::array({"English"}),
  };
  for (const auto& label : refused) EXPECT_EQ(refusal_of(label), ASR_SOURCE_LANGUAGE_ERROR) << label.dump();
  EXPECT_EQ(ASR_SOURCE_LANGUAGE_ERROR,
            "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。");
}

TEST(LanguageMap, TableShape) {
  std::set<std::string_view> labels;
  std::set<std::string_view> bases;
  int with_subtag = 0;
  for (const auto& e : LANGUAGE_MAP) {
    labels.insert(e.label);
    auto dash = e.code.find('-');
    // Without a dash the position is npos and substr returns the whole code, so "en" and "en-AU"
    // both count as base "en".
    bases.insert(e.code.substr(0, dash));
    if (dash != std::string_view::npos) ++with_subtag;
  }
  // A duplicated label would shrink the set below 63.
  EXPECT_EQ(labels.size(), 63u);
  EXPECT_EQ(bases.size(), 50u);
  EXPECT_EQ(with_subtag, 14);
  EXPECT_EQ(LANGUAGE_MAP[0].label, "Chinese (Mandarin, Mainland)");
  EXPECT_EQ(LANGUAGE_MAP[2].code, "zh-TW");
}

}  // namespace
}  // namespace qvn::asr
