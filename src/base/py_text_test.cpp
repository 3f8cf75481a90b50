/*
 * Compares json::py_str and py_repr with the text Python gives for the same values. The table
 * cases travel as JSON source through exact() into py_str; the last test builds its inputs in code
 * instead: a string of raw code points, a very deeply nested array and a binary value.
 */
#include "base/py_text.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace qvn::text {
namespace {

json::Json exact(const char* text) {
  json::ReadOptions options;
  // The table holds integers beyond 64 bits, such as -18446744073709551616, that must print digit
  // for digit.
  options.exact_big_integers = true;
  return json::parse(text, options);
}

// Expected texts are Python 3.11's str() of the same values.
TEST(PyText, StrOfJsonValuesMatchesPython) {
  const struct {
    const char* json;
    const char* python;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-18446744073709551616", "-18446744073709551616"},
      {"[\"\\u3000\"]", "['\\u3000']"},
      {R"(["\u3000", "\u00a0", "\u00ad", "\u200b", "\u2028", "\ufeff", "\u061c", "\ue000", "\u0378",
          "\udb40\udc01", "\udbff\udfff", "\u0cf3", "中é\ud83d\ude00", "it's", "say \"hi\"", "both ' \"",
          "\u007f\u0080\u009f\t\n\r\u0000\\"])",
       R"(['\u3000', '\xa0', '\xad', '\u200b', '\u2028', '\ufeff', '\u061c', '\ue000', '\u0378', )"
       R"('\U000e0001', '\U0010ffff', '\u0cf3', '中é😀', "it's", 'say "hi"', 'both \' "', )"
       R"('\x7f\x80\x9f\t\n\r\x00\\'])"},
      {R"({"a": [1, 2.5, true, null, 1000000000000000000000000000000, -100000000000000000000, 1e16, 1e-05]})",
       "{'a': [1, 2.5, True, None, 1000000000000000000000000000000, -100000000000000000000, 1e+16, 1e-05]}"},
      {R"({"\u3000k": {}, "": []})", "{'\\u3000k': {}, '': []}"},
      {"\"plain \\u3000 text\"", "plain \u3000 text"},
      {"[NaN, Infinity, -Infinity, -0.0]", "[nan, inf, -inf, -0.0]"},
      {"false", "False"},
      {"null", "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::py_str(exact(c.json)), c.python) << c.json;
}

TEST(PyText, ReprOfLoneSurrogatesAndDeepNesting) {
  // Passed as code points, because to_utf8 would turn each surrogate into U+FFFD before it could
  // be escaped.
  EXPECT_EQ(py_repr(std::u32string{U'a', 0xD800, 0xDFFF, U'b'}), "'a\\ud800\\udfffb'");
  json::Json deep = json::Json::array();
  for (int i = 0; i < 100000; ++i) deep = json::Json::array({std::move(deep)});
  const std::string shown = json::py_str(deep);
  // The innermost array plus 100000 wrappers make 100001 arrays, each shown as one "[" and one
  // "]": 200002 characters.
  EXPECT_EQ(shown.size(), 2u * 100001u);
  EXPECT_EQ(json::py_str(json::Json::binary({0x27, 0x41, 0x00})), "b'\\'A\\x00'");
}

}  // namespace
}  // namespace qvn::text
