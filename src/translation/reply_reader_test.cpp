#include "translation/reply_reader.h"

#include <gtest/gtest.h>

namespace qvn::translation {
namespace {

std::string json_repr(std::string_view text) {
  try {
    return read_reply_json(text).py_repr();
  } catch (const ReplySyntaxError&) {
    return "<syntax>";
  } catch (const ReplyTooDeep&) {
    return "<deep>";
  }
}

std::string literal_repr(std::string_view text) {
  auto v = read_python_literal(text);
  return v ? v->py_repr() : "<fail>";
}

TEST(ReplyJson, FollowsTheJsonModule) {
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
