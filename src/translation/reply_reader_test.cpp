/*
 * Feeds literal inputs to the two readers and compares the Python repr of the result with an
 * expected text, so one string checks kind, order, number form and escapes together. Failures
 * become marker strings and share the same tables. The last test goes on to the value type itself:
 * its JSON form, its str and repr, and equality across kinds.
 */
#include "translation/reply_reader.h"

#include <gtest/gtest.h>

namespace qvn::translation {
namespace {

// The two exceptions get different markers, so a table row can tell malformed text from text that
// is merely nested too deeply.
std::string json_repr(std::string_view text) {
  try {
    return read_reply_json(text).py_repr();
  } catch (const ReplySyntaxError&) {
    return "<syntax>";
  } catch (const ReplyTooDeep&) {
    return "<deep>";
  }
}

// The literal reader reports failure as nullopt without a cause, so bad syntax and excess depth
// both show as <fail>.
std::string literal_repr(std::string_view text) {
  auto v = read_python_literal(text);
  return v ? v->py_repr() : "<fail>";
}

TEST(ReplyJson, FollowsTheJsonModule) {
  // A repeated key keeps its first place but takes the last value, hence a before b with a equal
  // to 3. The 1001 open brackets are also unclosed, yet <deep> is expected, so the depth limit
  // must act before the end of the text is reached.
  const std::pair<std::string, std::string> cases[] = {
      {" [1, 2.0, -0, 1E2] ", "[1, 2.0, 0, 100.0]"},
      {R"("\ud800\udc00 \udc00\ud800")", "'\U00010000 \\udc00\\ud800'"},
      {R"("\u00e9\/\b")", "'é/\\x08'"},
      {"[NaN, Infinity, -Infinity]", "[nan, inf, -inf]"},
      {R"({"a": 1, "b": 2, "a": 3})", "{'a': 3, 'b': 2}"},
      {"99999999999999999999", "99999999999999999999"},
      {"\"\xED\xA0\x80\"", "'\\ud800'"},
      {"[1,]", "<syntax>"},
      {"01", "<syntax>"},
      {"1.", "<syntax>"},
      {"\"a\tb\"", "<syntax>"},
      {R"("\x41")", "<syntax>"},
      {R"("\u12")", "<syntax>"},
      {"{'a': 1}", "<syntax>"},
      {"\xEF\xBB\xBF[]", "<syntax>"},
      {"", "<syntax>"},
      {std::string(1001, '['), "<deep>"},
      {std::string(1000, '[') + std::string(1000, ']'), std::string(1000, '[') + std::string(1000, ']')},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(json_repr(text), expected) << text;
}

TEST(ReplyLiteral, PythonLiteralSubset) {
  // Octal 777 is 7*64 + 7*8 + 7 = 511, which is U+01FF. In the set 1, 1.0, True, 2 the first three
  // are equal and the first one stays. Parentheses alone do not make a tuple, a comma does.
  const std::pair<std::string, std::string> cases[] = {
      {"'a'", "'a'"},
      {"  'a', 'b'  ", "('a', 'b')"},
      {"'a',", "('a',)"},
      {"(('a'))", "'a'"},
      {"('a' \n 'b')", "'ab'"},
      {"'''x\ny''' \"z\"", "'x\\nyz'"},
      {R"('\a\v\0\777\x7f')", "'\\x07\\x0b\\x00ǿ\\x7f'"},
      {R"('\N{LATIN SMALL LETTER E WITH ACUTE}')", "'é'"},
      {R"('\N{NO SUCH NAME}')", "<fail>"},
      {R"('\x4')", "<fail>"},
      {R"('\U00110000')", "<fail>"},
      {"{1: 'a', 'k': [1], (1, 2): None}", "{1: 'a', 'k': [1], (1, 2): None}"},
      {"{1, 1.0, True, 2}", "{1, 2}"},
      {"{}", "{}"},
      {"()", "()"},
      {"-1_000.5e1", "-10005.0"},
      {"0o17 + 1", "<fail>"},
      {"--1", "<fail>"},
      {"-.", "<fail>"},
      {"[+.]", "<fail>"},
      {"-.5", "-0.5"},
      {"-True", "<fail>"},
      {"1j", "<fail>"},
      {"1__0", "<fail>"},
      {"0b102", "<fail>"},
      {"[1, 2][0]", "<fail>"},
      {"{[1]}", "<fail>"},
      {"'a' # note", "<fail>"},
      {"'a\nb'", "<fail>"},
      {"'a\tb'", "'a\\tb'"},
      {"'\xED\xA0\x80'", "<fail>"},
      {"'\\ud800'", "'\\ud800'"},
      {"", "<fail>"},
      {"\n\n  \n'a'\n\n", "'a'"},
      {std::string(201, '[') + std::string(201, ']'), "<fail>"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(literal_repr(text), expected) << text;
}

}  // namespace
}  // namespace qvn::translation

namespace qvn::translation {
namespace {

TEST(ReplyValueForms, JsonAndTextForms) {
  auto v = read_python_literal("[('a', 1), {1: None, 2.5: True, 'k': '\\ud800'}, 10**3]");
  EXPECT_FALSE(v.has_value());  // operators are not literals

  v = read_python_literal("[('a', 1), {1: None, 2.5: True, 'k': '\\ud800'}, -0.0]");
  ASSERT_TRUE(v.has_value());
  auto j = v->to_json();
  ASSERT_TRUE(j.has_value());
  // Number keys turn into text, and the lone surrogate, which JSON text in UTF-8 cannot carry,
  // becomes U+FFFD.
  EXPECT_EQ(json::dumps(*j), "[[\"a\", 1], {\"1\": null, \"2.5\": true, \"k\": \"\uFFFD\"}, -0.0]");
  EXPECT_EQ(v->py_str(), "[('a', 1), {1: None, 2.5: True, 'k': '\\ud800'}, -0.0]");

  // Both inputs read well as literals; it is the conversion that refuses a set and a tuple used as
  // a key.
  EXPECT_FALSE(read_python_literal("[{1, 2}]")->to_json().has_value());
  EXPECT_FALSE(read_python_literal("{(1, 2): 'x'}")->to_json().has_value());
  EXPECT_EQ(ReplyValue::string("plain").py_str(), "plain");
  EXPECT_EQ(ReplyValue::set({}).py_repr(), "set()");
  EXPECT_EQ(ReplyValue::string("a'b\"c\x01\u200b").py_repr(), "'a\\'b\"c\\x01\\u200b'");

  // 18446744073709551615 is above the signed 64-bit range, so it passes through the digit form and
  // must still print as a bare number.
  const json::Json from = json::parse(R"({"x": [1, 18446744073709551615, 2.5, "s", null]})");
  EXPECT_EQ(ReplyValue::from_json(from).py_repr(), "{'x': [1, 18446744073709551615, 2.5, 's', None]}");
  EXPECT_TRUE(ReplyValue::integer(1) == ReplyValue::floating(1.0));
  EXPECT_TRUE(ReplyValue::boolean(true) == ReplyValue::integer(1));
  EXPECT_FALSE(ReplyValue::string("1") == ReplyValue::integer(1));
}

}  // namespace
}  // namespace qvn::translation
