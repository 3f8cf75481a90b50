/*
 * Holds the text helpers to Python's behaviour through tables of inputs and expected results.
 * Decoding is checked against a file of byte strings, is_space against the whole code point range,
 * and trimming, splitting, escaping, casing and normalising against literal cases. Some inputs
 * contain broken bytes, to pin down where U+FFFD appears and where the bytes are kept. In the
 * table loops SCOPED_TRACE names the input that failed.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace qvn::text {
namespace {

using Lines = std::vector<std::string>;

// Reads two hex digits per byte, so "c3a9" becomes the bytes C3 A9. An odd digit at the end is
// ignored, because i + 1 must still lie inside the text.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Byte strings, valid and broken, against Python's errors="replace" decoding.
TEST(Utf8, DecodingMatchesPythonReplaceGoldenTable) {
  std::ifstream in(QVN_SOURCE_DIR "/src/base/testdata/utf8_golden.tsv");
  ASSERT_TRUE(in);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    // A row has five tab-separated fields: the input bytes and the expected UTF-8, both in hex,
    // "1" for valid input, the code point count and the UTF-16 unit count.
    std::string bytes_hex, out_hex, valid, cps, units;
    std::getline(f, bytes_hex, '\t');
    std::getline(f, out_hex, '\t');
    std::getline(f, valid, '\t');
    std::getline(f, cps, '\t');
    std::getline(f, units, '\t');
    const std::string bytes = unhex(bytes_hex);
    const std::string want = unhex(out_hex);
    SCOPED_TRACE(bytes_hex);
    EXPECT_EQ(decode_lossy(bytes), want);
    // Takes another route than decode_lossy, through code points and back, and must replace the
    // same subparts.
    EXPECT_EQ(to_utf8(to_u32(bytes)), want);
    EXPECT_EQ(is_valid_utf8(bytes), valid == "1");
    EXPECT_EQ(length(bytes), std::stoul(cps));
    EXPECT_EQ(utf16_length(bytes), std::stoul(units));
    EXPECT_TRUE(is_valid_utf8(decode_lossy(bytes)));
    ++rows;
  }
  // Catches a file that opens but is empty or cut short, for which the loop would pass without
  // checking much.
  EXPECT_GT(rows, 500);
}

TEST(Utf8, EncodesCodePointsAndReplacesUnencodableOnes) {
  EXPECT_EQ(to_utf8(U'A'), "A");
  EXPECT_EQ(to_utf8(char32_t{0x7FF}), "\u07FF");
  EXPECT_EQ(to_utf8(char32_t{0x10FFFF}), "\U0010FFFF");
  EXPECT_EQ(to_utf8(char32_t{0xD800}), "\uFFFD");
  EXPECT_EQ(to_utf8(char32_t{0x110000}), "\uFFFD");
  // The explicit lengths keep the embedded NUL, which would end a plain C string. The four code
  // points take 1 + 1 + 2 + 4 = 8 bytes.
  EXPECT_EQ(to_utf8(std::u32string_view(U"a\0é😀", 4)), std::string("a\0é😀", 1 + 1 + 2 + 4));
  // The first three bytes of the four-byte "😀". Each is acceptable in its place, so together they
  // form one invalid subpart of size 3.
  const char* bad = "\xf0\x9f\x98";
  CodePoint cp = decode_one(bad, 0);
  EXPECT_FALSE(cp.valid);
  EXPECT_EQ(cp.cp, 0xFFFDu);
  EXPECT_EQ(cp.size, 3u);
}

TEST(Utf8, CutCountsCodePoints) {
  EXPECT_EQ(cut("héllo", 2), "hé");
  EXPECT_EQ(cut("中文😀x", 3), "中文😀");
  EXPECT_EQ(cut("abc", 10), "abc");
  EXPECT_EQ(cut("abc", 0), "");
  // The literal is split so that "b" and "c" are not read as more hex digits of \xff. The broken
  // byte counts as one of the two code points kept.
  EXPECT_EQ(cut("a\xff" "bc", 2), "a\uFFFD");
  EXPECT_EQ(utf16_length("a😀"), 3u);
  EXPECT_EQ(length("a😀"), 2u);
}

TEST(Whitespace, IsSpaceIsExactlyPythonsSet) {
  const std::set<char32_t> python = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0,
                                     0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                     0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // ASSERT stops at the first mismatch; a wrong range could otherwise report thousands of code
    // points.
    ASSERT_EQ(is_space(cp), python.count(cp) == 1) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Whitespace, StripAndSplit) {
  struct Case {
    std::string in, strip, lstrip, rstrip;
    Lines split;
  };
  // U+200B and U+180E are not white space to str.isspace, so they stay inside words, while \x1f
  // and U+00A0 separate them.
  const Case cases[] = {
      {"  a  b  ", "a  b", "a  b  ", "  a  b", {"a", "b"}},
      {"\u3000中\u00a0文\u2028x\x1fy\u200bz", "中\u00a0文\u2028x\x1fy\u200bz", "中\u00a0文\u2028x\x1fy\u200bz",
       "\u3000中\u00a0文\u2028x\x1fy\u200bz", {"中", "文", "x", "y\u200bz"}},
      {"", "", "", "", {}},
      {" \t\n\r\x0b\x0c\u0085 ", "", "", "", {}},
      {"a\u180eb", "a\u180eb", "a\u180eb", "a\u180eb", {"a\u180eb"}},
      {"\u2003x\u205f", "x", "x\u205f", "\u2003x", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(strip(c.in), c.strip);
    EXPECT_EQ(lstrip(c.in), c.lstrip);
    EXPECT_EQ(rstrip(c.in), c.rstrip);
    EXPECT_EQ(split_whitespace(c.in), c.split);
  }
  EXPECT_EQ(strip_chars("xxhixyx", U"xy"), "hi");
  EXPECT_EQ(strip_chars("😀a😀", U"😀"), "a");
  // An empty set strips nothing; it does not fall back to white space.
  EXPECT_EQ(strip_chars("  a ", U""), "  a ");
  EXPECT_EQ(strip(" \xff "), "\uFFFD");
}

TEST(Replace, AllOccurrencesWithoutRescanning) {
  EXPECT_EQ(replace_all("{lang} and {lang}", "{lang}", "{input}"), "{input} and {input}");
  EXPECT_EQ(replace_all("aaa", "aa", "a"), "aa");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(replace_all("", "a", "b"), "");
}

TEST(Lines, SplitlinesBreaksLikePython) {
  struct Case {
    std::string in;
    Lines plain, kept;
  };
  // A break closes a line without opening another, so "\n" gives one empty line and the empty text
  // gives none. "x\x1fy" stays whole here, though split_whitespace would divide it.
  const Case cases[] = {
      {"a\nb", {"a", "b"}, {"a\n", "b"}},
      {"a\r\nb", {"a", "b"}, {"a\r\n", "b"}},
      {"a\rb", {"a", "b"}, {"a\r", "b"}},
      {"a\x0b" "b\x0c" "c", {"a", "b", "c"}, {"a\x0b", "b\x0c", "c"}},
      {"a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}, {"a\x1c", "b\x1d", "c\x1e", "d"}},
      {"a\u0085b", {"a", "b"}, {"a\u0085", "b"}},
      {"a\u2028b\u2029c", {"a", "b", "c"}, {"a\u2028", "b\u2029", "c"}},
      {"\n", {""}, {"\n"}},
      {"", {}, {}},
      {"a\n\nb\n", {"a", "", "b"}, {"a\n", "\n", "b\n"}},
      {"\r\n\r\n", {"", ""}, {"\r\n", "\r\n"}},
      {"x\x1fy", {"x\x1fy"}, {"x\x1fy"}},
      {"a\r\n\nb", {"a", "", "b"}, {"a\r\n", "\n", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(splitlines(c.in), c.plain);
    EXPECT_EQ(splitlines(c.in, true), c.kept);
  }
}

TEST(Lines, EscapeControlsLeavesNothingThatBreaksALine) {
  // Invalid bytes stay as given and an existing backslash is not doubled, so the escaping cannot
  // be reversed: a newline and a typed "\n" come out the same.
  const std::pair<std::string, std::string> cases[] = {
      {"plain/名字.wav", "plain/名字.wav"},
      {"a\n__QVN_RESP__{}", "a\\n__QVN_RESP__{}"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x0b\x0c\x1c\x1d\x1e\x1f\x7f", "\\x0b\\x0c\\x1c\\x1d\\x1e\\x1f\\x7f"},
      {"a\u0085b\u009f", "a\\x85b\\x9f"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"bad\xff\xfe", "bad\xff\xfe"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    const std::string got = escape_controls(in);
    EXPECT_EQ(got, want);
    // splitlines breaks at more than "\n", which makes this stricter than a search for newlines.
    // It needs non-empty inputs, as the empty text has no lines.
    EXPECT_EQ(splitlines(got).size(), 1u);
  }
}

TEST(CaseMapping, FullMappingsThatChangeLength) {
  struct Case {
    std::string in, lower, upper, casefold;
  };
  // Capital sigma lowers to "ς" at the end of a word and to "σ" elsewhere, so "ΑΣ ΑΣΑ" shows both,
  // while folding gives "σ" in both places. "ß" and "ﬁ" become two letters in upper case.
  const Case cases[] = {
      {"ΑΣ ΑΣΑ", "ας ασα", "ΑΣ ΑΣΑ", "ασ ασα"},
      {"Straße", "straße", "STRASSE", "strasse"},
      {"İstanbul", "i̇stanbul", "İSTANBUL", "i̇stanbul"},
      {"ﬁ", "ﬁ", "FI", "fi"},
      {"ŉ", "ŉ", "ʼN", "ʼn"},
      {"ǅ", "ǆ", "Ǆ", "ǆ"},
      {"abc 中文 😀", "abc 中文 😀", "ABC 中文 😀", "abc 中文 😀"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lower(c.in), c.lower);
    EXPECT_EQ(upper(c.in), c.upper);
    EXPECT_EQ(casefold(c.in), c.casefold);
  }
  // The two are "i" and the combining dot above, U+0307.
  EXPECT_EQ(length(lower("İ")), 2u);
  EXPECT_EQ(upper("a\xff"), "A\uFFFD");
}

TEST(Normalization, NfkcAndNfc) {
  struct Case {
    std::string in, nfkc, nfc;
  };
  // NFKC also replaces compatibility characters such as ligatures, circled digits and half-width
  // kana, which NFC keeps. U+212B changes under both, because its mapping to U+00C5 is canonical.
  const Case cases[] = {
      {"ﬁ", "fi", "ﬁ"},
      {"①", "1", "①"},
      {"\u212B", "\u00C5", "\u00C5"},
      {"e\u0301", "é", "é"},
      {"ｶﾞ", "ガ", "ｶﾞ"},
      {"㍿", "株式会社", "㍿"},
      {"\u1e9b\u0323", "\u1e69", "\u1e9b\u0323"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(nfkc(c.in), c.nfkc);
    EXPECT_EQ(nfc(c.in), c.nfc);
  }
  EXPECT_EQ(nfc("a\xc0"), "a\uFFFD");
}

}  // namespace
}  // namespace qvn::text
