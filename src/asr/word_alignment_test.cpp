/*
 * Runs the character-to-word mapping over a table of transcripts and engine words, comparing the
 * whole result, including refusal as nullopt. Texts are written as UTF-8 and converted to code
 * points first, because the mapping has one entry per code point.
 */
#include "asr/word_alignment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "asr/asr_test_util.h"

namespace qvn::asr {
namespace {

using test::words_of;
// Short enough to keep the expected vectors lined up with the characters they describe.
constexpr std::int32_t _ = NO_WORD;

TEST(MapCharsToWords, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> words;
    std::optional<std::vector<std::int32_t>> want;
  };
  // In "我有2个" the "2" matches neither "两" nor the start of "个", so it stays unmapped and the
  // position does not move. The next character then opens "个", which skips "两" and gives index 3.
  const std::vector<Case> cases = {
      {"no words", "Hello", {}, std::nullopt},
      {"case ignored, punctuation unmapped", "Hello, world", {"hello", "WORLD"},
       std::vector<std::int32_t>{0, 0, 0, 0, 0, _, _, 1, 1, 1, 1, 1}},
      {"normalised digit skips a word", "我有2个", {"我", "有", "两", "个"},
       std::vector<std::int32_t>{0, 1, _, 3}},
      {"latin word then han", "ModelScope 它", {"modelscope", "它"},
       std::vector<std::int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, _, 1}},
      {"trailing punctuation after last word", "好的。", {"好", "的"}, std::vector<std::int32_t>{0, 1, _}},
      {"too few consumed", "你好", {"你", "x", "y", "z", "好"}, std::nullopt},
      {"empty word stepped over", "ab", {"a", "", "b"}, std::vector<std::int32_t>{0, 2}},
      {"empty text consumes nothing", "", {"a"}, std::nullopt},
      // Full lower-case forms: U+0130 lowers to two code points, so it
      // matches only itself, never a plain "i".
      {"dotted capital I", "İx", {"İ", "x"}, std::vector<std::int32_t>{0, 1}},
      {"dotted capital I is not i", "İx", {"i", "x"}, std::vector<std::int32_t>{_, 1}},
      {"greek and cyrillic fold", "ΣΩ Жж", {"σω", "жЖ"}, std::vector<std::int32_t>{0, 0, _, 1, 1}},
      // 3 of 5 words is exactly 60 %: accepted; 2 of 4 (50 %) is not.
      {"acceptance at 3 of 5", "abc", {"a", "b", "c", "d", "e"}, std::vector<std::int32_t>{0, 1, 2}},
      {"refused at 2 of 4", "ab", {"a", "b", "c", "d"}, std::nullopt},
      // A mismatch inside a word waits for the same character.
      {"mismatch inside a word", "axb", {"ab"}, std::vector<std::int32_t>{0, _, 0}},
  };
  for (const auto& c : cases) {
    auto got = _map_chars_to_words(text::to_u32(c.text), words_of(c.words));
    EXPECT_EQ(got, c.want) << c.name;
    // A refused mapping has no length to check. Otherwise unmapped characters must still hold an
    // entry, or later indexes would shift.
    if (got) {
      EXPECT_EQ(got->size(), text::length(c.text)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvn::asr
