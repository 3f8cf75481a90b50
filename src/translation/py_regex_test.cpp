/*
 * Checks through real searches that the rewritten patterns match what Python would. The tables
 * cover character classes, boundaries, line ends and case, and the last test covers patterns that
 * must throw on construction.
 */
#include "translation/py_regex.h"

#include <gtest/gtest.h>

#include "translation/wtf8.h"

namespace qvn::translation {
namespace {

// Returns the matches as byte strings, so they can be compared with plain literals.
std::vector<std::string> all(const PyRegex& re, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : re.find_all(to_unicode(text))) out.push_back(from_unicode(m));
  return out;
}

TEST(PyRegex, ClassesMeanWhatPythonMeans) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> matches;
  };
  // "中ab" has no boundary before the "a", since 中 is a word character. The zero-width space U+200B
  // is not white space, while \x1c is.
  const Case cases[] = {
      {R"(\w+)", "共123个 x_1 é", {"共123个", "x_1", "é"}},
      {R"(\s)", "a\u3000b\u0085c\u200bd\x1c" "e", {"\u3000", "\u0085", "\x1c"}},
      {R"(\d+)", "x٣4y", {"٣4"}},
      {R"(\bab\b)", "ab 中ab ab中 (ab)", {"ab", "ab"}},
      {R"(a.c)", "a\nc a\rc", {"a\rc"}},
      {R"([^\s<>"']+)", "x<y z\"w", {"x", "y", "z", "w"}},
      {R"((?<![\w])\d+(?![\w]))", "7 a8 9b 10", {"7", "10"}},
      {"[$€]\\d", "$1 €2", {"$1", "€2"}},
      {R"([a-c-]+)", "a-b-d", {"a-b-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(all(PyRegex(c.pattern), c.text), c.matches) << c.pattern;
}

TEST(PyRegex, IgnoreCaseUsesSimpleLowerCase) {
  const PyRegex muss("muss", true);
  EXPECT_TRUE(muss.search(to_unicode("MUSS")));
  EXPECT_TRUE(muss.search(to_unicode("Muſs")));  // long s shares its upper case with s
  EXPECT_FALSE(muss.search(to_unicode("muß")));
  EXPECT_FALSE(muss.search(to_unicode("MUẞ")));
  EXPECT_TRUE(PyRegex("(?i)k").search(to_unicode("\u212a")));  // Kelvin sign
  // The sharp s is outside the closure of a to z, so it splits the word in two.
  EXPECT_EQ(all(PyRegex("(?i)[a-z]+"), "İı Stra\u00dfe"), (std::vector<std::string>{"İı", "Stra", "e"}));
  EXPECT_EQ(all(PyRegex("(?i)[^a-z]+"), "ab12K"), (std::vector<std::string>{"12"}));
  EXPECT_FALSE(PyRegex("ab").search(to_unicode("AB")));
}

TEST(PyRegex, UnknownConstructsAreRefused) {
  EXPECT_THROW(PyRegex("(?P<x>a)"), std::invalid_argument);
  EXPECT_THROW(PyRegex("[abc"), std::invalid_argument);
  EXPECT_THROW(PyRegex("a\\"), std::invalid_argument);
}

}  // namespace
}  // namespace qvn::translation
