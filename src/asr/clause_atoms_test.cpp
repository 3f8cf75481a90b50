#include "asr/clause_atoms.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"

namespace qvn::asr {
namespace {

std::vector<std::string> utf8(const std::vector<std::u32string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(text::to_utf8(s));
  return out;
}

std::vector<std::size_t> lengths(const std::vector<std::u32string>& v) {
  std::vector<std::size_t> out;
  for (const auto& s : v) out.push_back(s.size());
  return out;
}

TEST(AsciiWordChar, LettersAndDigitsOnly) {
  for (char32_t c : std::u32string(U"aZ7")) EXPECT_TRUE(_is_ascii_word_char(c)) << static_cast<int>(c);
  for (char32_t c : std::u32string(U"_-.é中７ ")) EXPECT_FALSE(_is_ascii_word_char(c)) << static_cast<int>(c);
}

TEST(SplitAtoms, Table) {
  struct Case {
    std::u32string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {U"", {}},
      {U"Hello, world", {"Hello,", " world"}},
      {U"你好。。", {"你好。", "。"}},
      {U"好。  ", {"好。"}},
      {U"Hi. Bye", {"Hi. Bye"}},
      {U"第一，第二：第三!", {"第一，", "第二：", "第三!"}},
      {U"   ", {}},
      // U+200B is no white space, so it is kept as a clause of its own.
      {U"好。\u200B", {"好。", "\u200B"}},
      {U"a、b;c：d", {"a、", "b;", "c：", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8(_split_atoms(c.text)), c.want) << text::to_utf8(c.text);
}

TEST(IsUnsafeCut, LatinWordsAndPhrasesStayTogether) {
  struct Case {
    std::u32string text;
    std::vector<std::int64_t> unsafe;  // every other position in [-2, n+2] is safe
  };
  const std::vector<Case> cases = {
      {U"ModelScope", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {U"Hugging Face", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {U"Hugging  Face", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {U"模型 ModelScope", {4, 5, 6, 7, 8, 9, 10, 11, 12}},
      // Only U+0020 joins words: a tab or a no-break space does not.
      {U"ab\tcd", {1, 4}},
      {U"ab\u00A0cd", {1, 4}},
      {U"a-b", {}},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<std::int64_t>(c.text.size());
    for (std::int64_t j = -2; j <= n + 2; ++j) {
      const bool want = std::find(c.unsafe.begin(), c.unsafe.end(), j) != c.unsafe.end();
      EXPECT_EQ(_is_unsafe_cut(c.text, j), want) << text::to_utf8(c.text) << " j=" << j;
    }
  }
}

TEST(CutLeft, MovesToNearestSafePositionAboveLo) {
  const std::u32string t = U"模型 ModelScope";
  EXPECT_EQ(_cut_left(t, 8, 0), 3);   // to the start of the word
  EXPECT_EQ(_cut_left(t, 8, 5), 5);   // every position down to 6 is unsafe
  EXPECT_EQ(_cut_left(t, 3, 3), 3);   // j <= lo: unchanged, untested
  EXPECT_EQ(_cut_left(t, 2, 7), 2);
  EXPECT_EQ(_cut_left(t, 13, 0), 13);  // the end is safe
}

// The table answers as the plain scan does, for the whole text and for
// every part of it, on texts of words, spaces and other characters.
TEST(CutTable, AgreesWithThePlainScan) {
  std::mt19937 rng(5);
  const char32_t alphabet[] = {U'a', U'Z', U'7', U' ', U' ', U' ', U'中', U',', U'\u3000', U'-'};
  for (int round = 0; round < 400; ++round) {
    std::u32string t;
    const auto n = static_cast<std::int64_t>(rng() % 40);
    for (std::int64_t i = 0; i < n; ++i) t += alphabet[rng() % std::size(alphabet)];
    const CutTable table(t);
    for (std::int64_t b = 0; b <= n; ++b) {
      for (std::int64_t e = b; e <= n; ++e) {
        const std::u32string_view part = std::u32string_view(t).substr(b, e - b);
        for (std::int64_t j = b - 1; j <= e + 1; ++j) {
          ASSERT_EQ(table.unsafe(j, b, e), _is_unsafe_cut(part, j - b)) << text::to_utf8(t) << " " << b << " " << e << " " << j;
        }
      }
    }
    for (std::int64_t j = -1; j <= n + 1; ++j) {
      for (std::int64_t lo = -1; lo <= n; ++lo) {
        std::int64_t want = j;
        while (want > lo && _is_unsafe_cut(t, want)) --want;
        ASSERT_EQ(table.cut_left(j, lo), want) << text::to_utf8(t) << " " << j << " " << lo;
      }
    }
  }
}

TEST(HardSplit, PieceLengths) {
  struct Case {
    std::u32string text;
    std::vector<std::size_t> want;
  };
  std::u32string han40(40, U'中');
  for (std::size_t i = 20; i < 34; ++i) han40[i] = U'a';
  std::u32string spaced = std::u32string(20, U'中') + U"Hugging Face Hub" + std::u32string(10, U'中');
  const std::vector<Case> cases = {
      {U"", {}},
      {std::u32string(36, U'中'), {36}},
      {std::u32string(37, U'中'), {26, 11}},
      {han40, {20, 20}},
      {std::u32string(50, U'x'), {49, 1}},
      {std::u32string(80, U'x'), {79, 1}},
      // The phrase 20..35 cannot be cut inside, so the cut moves to 20.
      {spaced, {20, 26}},
      // No safe cut at 9..26: the first one after 26 is taken.
      {std::u32string(30, U'x') + U"中" + std::u32string(10, U'中'), {30, 11}},
      {std::u32string(100, U'中'), {26, 26, 26, 22}},
      // No safe cut at all between the two words: one piece up to the last.
      {U"a" + std::u32string(4000, U' ') + U"b", {4001, 1}},
  };
  for (const auto& c : cases) {
    auto pieces = _hard_split(c.text);
    EXPECT_EQ(lengths(pieces), c.want) << text::to_utf8(c.text);
    std::u32string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, c.text);
  }
}

}  // namespace
}  // namespace qvn::asr
