/*
 * Checks the cutting by lengths and the spreading over source lines with tables of small cases,
 * then the two ways unusable input ends: nullopt for lengths that are missing, empty or differ in
 * count, and an exception for malformed data. The helpers build the reply element, so a case
 * states only its text and two length lists.
 */
#include "translation/sentence_align.h"

#include <gtest/gtest.h>

namespace qvn::translation {
namespace {

using Lines = std::vector<std::string>;

// Reads lengths that no C++ integer literal can hold, with the option that keeps them exact.
json::Json exact(const char* text) {
  json::ReadOptions options;
  options.exact_big_integers = true;
  return json::parse(text, options);
}

// Both lists are taken as plain JSON values, so a test can also pass a wrong type such as a bare
// number.
json::Json item(const std::string& text, json::Json src, json::Json trans) {
  return {{"text", text}, {"sentLen", {{"srcSentLen", std::move(src)}, {"transSentLen", std::move(trans)}}}};
}

TEST(SplitByLengths, PiecesInOrder) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> lengths;
    Lines pieces;
  };
  // Lengths may overrun the text, be zero or be negative; the result still has one piece per
  // length. INT64_MAX twice checks that the running position does not overflow.
  const Case cases[] = {
      {"abcdef", {2, 3, 4}, {"ab", "cde", "f"}},
      {"ab", {1, 0, 5, 2}, {"a", "", "b", ""}},
      {"中文字😀", {1, 2, 1}, {"中", "文字", "😀"}},
      {"abc", {-1, 2}, {"", "ab"}},
      {"abc", {INT64_MAX, INT64_MAX, 1}, {"abc", "", ""}},
      {"", {3}, {""}},
      {" a ", {3}, {" a "}},
  };
  for (const auto& c : cases) EXPECT_EQ(_split_by_lengths(c.text, c.lengths), c.pieces) << c.text;
}

struct AlignCase {
  // Printed when a case fails, since the tables run in one loop.
  const char* name;
  Lines src;
  json::Json item;
  Lines expected;
};

TEST(AlignBySentlen, DistributesSentencesOverLines) {
  const std::string ten = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10";
  // In "double blanks" the sentence "a  b" splits into "a", an empty word and "b". Each line
  // overlaps by 4 of 8, so 3 * 4 / 8 = 1.5 rounds to 2: the first line takes "a" and the empty
  // word, stripped to "a", and the second takes "b". In "negative and huge lengths" the only
  // sentence that reaches the lines has a negative target length, so its text is empty and both
  // lines stay empty.
  const AlignCase cases[] = {
      // spans (0,10) and (11,23): the separator belongs to neither line
      {"separator", {"0123456789", "abcdefghijkl"}, item("one two", {23}, {7}), {"one", "two"}},
      // 10 words over 30 and 10 characters: round(7.5) = 8
      {"seven and a half", {std::string(30, 'x'), std::string(10, 'y')},
       item(ten, {41}, {static_cast<int>(ten.size())}),
       {"w1 w2 w3 w4 w5 w6 w7 w8", "w9 w10"}},
      // 5 words over 10 and 10: round(2.5) = 2
      {"two and a half", {std::string(10, 'x'), std::string(10, 'y')},
       item("a b c d e", {21}, {9}), {"a b", "c d e"}},
      // 2 words over 1, 1 and 10: each of the first two takes its minimum of one
      {"minimum one", {"a", "b", "cccccccccc"}, item("w1 w2", {14}, {5}), {"w1", "w2", ""}},
      {"no blanks", {"abcde", "fghij"}, item("你好世界", {11}, {4}), {"你好世界", ""}},
      {"two in one line", {"Hello. World."}, item("Bonjour. Monde.", {7, 6}, {9, 6}),
       {"Bonjour. Monde."}},
      {"line feed in sentence", {"abc"}, item("x\ny", {3}, {3}), {"x y"}},
      {"separator-only sentence", {"ab", "cd"}, item("XYZAB", {2, 1, 2}, {2, 1, 2}), {"XY", "AB"}},
      {"empty translation dropped", {"ab", "cd"}, item("  X", {2, 3}, {2, 1}), {"", "X"}},
      {"sentences past the text", {"ab"}, item("XY", {2, 5, 9}, {2, 5, 9}), {"XY"}},
      {"negative and huge lengths", {"ab", "cd"},
       item("XYZ", {-4, 1000000000000LL, 3}, {1, -2, 99999999999LL}), {"", ""}},
      {"double blanks", {"abcd", "efgh"}, item("a  b", {9}, {4}), {"a", "b"}},
      // every integer is a length: beyond 64 bits as at 2^63
      {"lengths at 2^63", {"ab", "cd"}, item("XYZ", exact("[2, 9223372036854775808, 2]"), {2, 1, 1}), {"XY", "Z"}},
      {"lengths beyond 64 bits", {"ab", "cd"},
       item("XYZ", exact("[2, 18446744073709551616, 2]"), exact("[2, 1, 100000000000000000000000]")), {"XY", "Z"}},
      {"negative beyond 64 bits", {"ab", "cd"},
       item("XYZ", exact("[2, -100000000000000000000000, 3]"), exact("[2, -18446744073709551617, 1]")),
       {"XY", ""}},
      // sums are exact: huge lengths of both signs come back to position 4
      {"huge lengths that cancel", {"abc", "de"}, item("xy", {2199023255552LL, -2199023255548LL, 2}, {0, 0, 2}),
       {"", "xy"}},
      {"lengths beyond 64 bits that cancel", {"abc", "de"},
       item("xy", exact("[18446744073709551616, -18446744073709551612, 2]"), {0, 0, 2}), {"", "xy"}},
      {"no lines", {}, item("x", {1}, {1}), {}},
  };
  for (const auto& c : cases) {
    auto got = _align_by_sentlen(c.src, c.item);
    // ASSERT leaves the test here, so the dereference below never meets an empty optional.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(AlignBySentlen, UnusableLengthsGiveNothing) {
  const Lines src{"a", "b"};
  // The cases with 1.5 and "1" would throw if a length were read, so they pass only while the
  // count check comes first.
  const json::Json items[] = {
      {{"text", "x"}},
      {{"text", "x"}, {"sentLen", nullptr}},
      {{"text", "x"}, {"sentLen", json::Json::array()}},
      item("x", json::Json::array(), {1}),
      item("x", {1}, json::Json::array()),
      item("x", {1, 1, 1}, {1, 1}),
      {{"text", "x"}, {"sentLen", {{"srcSentLen", {1}}}}},
      // the counts are compared before any length is read
      item("x", {1.5, 2}, {1}),
      item("x", {1}, {"1", 2}),
  };
  for (const auto& i : items) EXPECT_FALSE(_align_by_sentlen(src, i).has_value()) << i.dump();
  // No "text": sentences are empty and dropped.
  json::Json no_text = {{"sentLen", {{"srcSentLen", {1}}, {"transSentLen", {1}}}}};
  // A result is still expected, with one empty string per source line, since the length lists
  // themselves are usable.
  EXPECT_EQ(_align_by_sentlen(src, no_text), std::optional<Lines>(Lines{"", ""}));
}

TEST(AlignBySentlen, MalformedDataIsAnError) {
  const Lines src{"a"};
  // This sentLen is a list with an entry, so it is neither empty nor an object. An empty list
  // counts as missing instead and gives nullopt.
  EXPECT_THROW(_align_by_sentlen(src, {{"text", "x"}, {"sentLen", {1}}}), std::invalid_argument);
  EXPECT_THROW(_align_by_sentlen(src, item("x", {1.5}, {1})), std::invalid_argument);
  // The counts agree here, so the entries are read and the string is rejected.
  EXPECT_THROW(_align_by_sentlen(src, item("x", {1}, {"1"})), std::invalid_argument);
  // A bare number has no count, so this fails during the comparison itself.
  EXPECT_THROW(_align_by_sentlen(src, item("x", 3, {1})), std::invalid_argument);
  json::Json bad_text = item("x", {1}, {1});
  // The helper accepts only a string as text, so the wrong type is put in afterwards.
  bad_text["text"] = 5;
  EXPECT_THROW(_align_by_sentlen(src, bad_text), std::invalid_argument);
}

}  // namespace
}  // namespace qvn::translation
