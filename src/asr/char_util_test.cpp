/*
 * Checks the character helpers against the general text functions and the punctuation tests
 * against their own sets. The cheap lower-case key is compared with full lower-casing over a whole
 * range of code points, not samples.
 */
#include "asr/char_util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "asr/clause_atoms.h"
#include "base/text.h"

namespace qvn::asr {
namespace {

// lower_key must identify exactly the characters whose full lower-case
// forms are equal strings, across the whole of the first two planes.
TEST(LowerKey, AgreesWithFullLowerCasing) {
  // Two maps, one for each direction. A constant key would pass the first and the character itself
  // would pass the second; only both together prove "equal exactly when".
  std::map<std::string, char32_t> key_of_lower;
  std::map<char32_t, std::string> lower_of_key;
  for (char32_t cp = 0; cp < 0x20000; ++cp) {
    // Surrogates are not characters and have no UTF-8 form.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    const std::string lower = text::lower(text::to_utf8(cp));
    const char32_t key = lower_key(cp);
    // emplace keeps the first entry, so each later character is compared with the first of its
    // group.
    auto [it, fresh] = key_of_lower.emplace(lower, key);
    ASSERT_EQ(it->second, key) << "U+" << std::hex << static_cast<unsigned>(cp);
    auto [jt, fresh2] = lower_of_key.emplace(key, lower);
    ASSERT_EQ(jt->second, lower) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(StripView, PythonWhiteSpace) {
  EXPECT_EQ(strip_view(U"\u00A0\u202F a b\u3000\u2028"), U"a b");
  EXPECT_EQ(strip_view(U"\u200Bx\uFEFF"), U"\u200Bx\uFEFF");  // neither is white space
  EXPECT_EQ(rstrip_view(U" a \u0085"), U" a");
  EXPECT_TRUE(is_blank(U""));
  EXPECT_TRUE(is_blank(U"\t\u001C\u3000"));
  EXPECT_FALSE(is_blank(U"\u200B"));
}

TEST(Punctuation, SetsMatchTheTests) {
  for (char32_t c : RESEG_SENT_END) {
    EXPECT_TRUE(is_sentence_end(c));
    EXPECT_TRUE(is_clause_punct(c));
  }
  for (char32_t c : RESEG_CLAUSE_END) {
    EXPECT_FALSE(is_sentence_end(c));
    EXPECT_TRUE(is_clause_punct(c));
  }
  EXPECT_EQ(RESEG_SENT_END.size(), 7u);
  EXPECT_EQ(RESEG_CLAUSE_END.size(), 5u);
  // Characters in neither set must be refused; those in a set were checked above.
  for (char32_t c : std::u32string(U".。，a 中\uFF0E")) {
    if (RESEG_SENT_END.find(c) == std::u32string_view::npos && RESEG_CLAUSE_END.find(c) == std::u32string_view::npos) {
      EXPECT_FALSE(is_clause_punct(c)) << static_cast<unsigned>(c);
    }
  }
}

}  // namespace
}  // namespace qvn::asr
