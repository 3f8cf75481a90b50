#include "translation/llm_reply.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "translation/reply_reader.h"

namespace qvn::translation {
namespace {

std::string show(const std::optional<ReplyValue>& v) { return v ? v->py_repr() : "<nothing>"; }

// A chat-completion body whose first choice carries content.
std::string body_with(const std::string& content) {
  json::Json reply = {{"id", "x"},
                      {"choices", json::Json::array({{{"message", {{"role", "assistant"},
                                                                   {"content", content}}}}})}};
  return json::dumps(reply);
}

struct CleanCase {
  const char* reply;
  const char* cleaned;
};

TEST(CleanResponse, StripsReasoningAndOneQuotePair) {
  const CleanCase cases[] = {
      {"<think>plan</think>Hello", "Hello"},
      {"<THINK>\nline one\nline two\n</THINK>\nHello", "Hello"},
      {"<Thinking>a</Thinking>B", "B"},
      {"A<think>x</think>B<think>y</think>C", "ABC"},
      {"[think]x[/think] Hi", "Hi"},
      {"[THINK]x\n[/Think]Hi", "Hi"},
      {"reasoning without an opening tag</think>Answer", "Answer"},
      {"step</thinking> Answer </think> more", "Answer </think> more"},
      {"\"Quoted sentence.\"", "Quoted sentence."},
      {"\"\"", ""},
      {"\"", "\""},
      {"\"a\" and \"b\"", "a\" and \"b"},
      {"<think>r</think>\n  \"Q\"  ", "Q"},
      {"<think>never closed Hello", "<think>never closed Hello"},
      {"<th\u0131nk>dotless</TH\u0130NK>Y", "Y"},
      {"\u3000 spaced \u00a0", "spaced"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_clean_response(c.reply), c.cleaned) << c.reply;
}

struct ParseCase {
  std::string raw;
  std::string expected;  // Python repr of the value, or <nothing>
};

TEST(ParseTranslationArray, RepairsAndReadsMalformedArrays) {
  const ParseCase cases[] = {
      {R"(["a", "b"])", "['a', 'b']"},
      {R"(["a", "b",])", "['a', 'b']"},
      {"[\"a\", \"b\", \n ]", "['a', 'b']"},
      {R"(["a", "b", "])", "['a', 'b']"},
      {R"(["a", "b""])", "['a', 'b']"},
      {R"(['a', 'b'])", "['a', 'b']"},
      {R"(["a", True, False, None])", "['a', True, False, None]"},
      {R"("a", "b")", "('a', 'b')"},
      {R"(["one", "two", "thr)", "['one', 'two']"},
      {R"(["on)", "<nothing>"},
      {"[1, 2, 3]", "[1, 2, 3]"},
      {"[\"a\tb\"]", "['a\\tb']"},
      {R"(["a\qb"])", "['a\\\\qb']"},
      {"[\"ok\", \"bad\nline\", \"fine\", \"trunc", "['ok', 'fine']"},
      {"hello world", "<nothing>"},
      {R"({"k": ["a"]})", "{'k': ['a']}"},
      {"'''multi\nline'''", "'multi\\nline'"},
      {R"(['a' 'b', "c"])", "['ab', 'c']"},
      {R"(("a", "b",))", "('a', 'b')"},
      {R"({'a', 'b', 'a'})", "{'a', 'b'}"},
      {R"(["\ud800", "\ud83d\ude00"])", "['\\ud800', '\U0001F600']"},
      {R"(['\ud83d\ude00'])", "['\\ud83d\\ude00']"},
      {"[1e400, -0.5, 2.50]", "[inf, -0.5, 2.5]"},
      {"[12345678901234567890123, -9223372036854775808]",
       "[12345678901234567890123, -9223372036854775808]"},
      {R"(["a"] trailing)", "['a']"},
      {"[1, [2, (3,)], {1: 'x', 1.0: 'y'}]", "[1, [2, (3,)], {1: 'y'}]"},
      {R"({"a": 1, "a": 2, "b": NaN})", "{'a': 2, 'b': nan}"},
      {"[-1, + 2, 0x1F, 1_000, .5, 1e3]", "[-1, 2, 31, 1000, 0.5, 1000.0]"},
      {"[007]", "<nothing>"},
      {R"(['\x41\u00e9\N{BULLET}\101\
x'])", "['Aé•Ax']"},
      {R"(['It\'s', "say \"hi\""])", "[\"It's\", 'say \"hi\"']"},
      {"[\n  'a',\n  'b',\n]", "['a', 'b']"},
      {"'a'\n'b'", "<nothing>"},
      {"\n  ['indented']", "['indented']"},
      {"['a'] + ['b']", "<nothing>"},
      {"[name]", "<nothing>"},
      {"[\"x\"]\r\n", "['x']"},
      {"['\r\n']", "<nothing>"},
      {"[[], {}, ()]", "[[], {}, ()]"},
      {"[{[1]: 2}]", "<nothing>"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(_parse_translation_array(c.raw)), c.expected) << c.raw;
}

TEST(ParseTranslationArray, TooDeepNestingReachesTheCaller) {
  EXPECT_THROW(_parse_translation_array(std::string(5000, '[') + std::string(5000, ']')),
               ReplyTooDeep);
  // The lenient reading gives up quietly at its own, smaller limit.
  const std::string nested = std::string(300, '[') + "'a'" + std::string(300, ']');
  EXPECT_EQ(show(_parse_translation_array(nested)), "<nothing>");
}

TEST(ParseTranslationArray, LargeRepliesStayLinear) {
  // 100 KB truncated array: every complete string survives.
  std::string raw = "[";
  int n = 0;
  while (raw.size() < 100000) {
    raw += "\"line " + std::to_string(n++) + " \\u00e9\", ";
  }
  raw += "\"cut off";
  auto v = _parse_translation_array(raw);
  ASSERT_TRUE(v && v->is_list());
  ASSERT_EQ(v->items().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(v->items().back().str(), "line " + std::to_string(n - 1) + " \u00e9");

  // Inputs that make naive pattern matching quadratic.
  auto empties = _parse_translation_array(std::string(100000, '"'));
  ASSERT_TRUE(empties && empties->is_list());
  EXPECT_EQ(empties->items().size(), 50000u);
  EXPECT_EQ(show(_parse_translation_array(std::string(100000, ','))), "<nothing>");
  EXPECT_EQ(show(_parse_translation_array("[" + std::string(100000, ' ') + "x")), "<nothing>");
  std::string commas;
  for (int i = 0; i < 30000; ++i) commas += ",  ";
  EXPECT_EQ(show(_parse_translation_array(commas)), "<nothing>");
  std::string escapes = "[\"";
  for (int i = 0; i < 30000; ++i) escapes += "\\\"";
  EXPECT_EQ(show(_parse_translation_array(escapes)), "<nothing>");
  EXPECT_EQ(_clean_response(std::string(100000, '<') + "think>").size(), 100006u);
  std::string tags;
  for (int i = 0; i < 15000; ++i) tags += "<think>";
  EXPECT_EQ(_clean_response(tags), tags);
}

struct ExtractCase {
  std::string content;
  std::string expected;
};

TEST(ExtractArrayContent, ReadsTheArrayOfTheFirstChoice) {
  const ExtractCase cases[] = {
      {"```json\n[\"a\", \"b\"]\n```", "['a', 'b']"},
      {"```JSON\n[\"a\"]\n```", "['a']"},
      {"```\n[\"a\"]\n```", "['a']"},
      {"<think>draft [\"x\"]</think>\n```json\n[\"final\"]\n```", "['final']"},
      {"Here you go: [\"a\", \"b\"] hope it helps.", "['a', 'b']"},
      {"[\"a\"] and then [\"b\"]", "['a', 'b']"},
      {"[\"a\"]\n[\"b\"]", "['a', 'b']"},
      {"[\"a\"], [\"b\"]", "(['a'], ['b'])"},
      {"{\"lines\": [\"a\", \"b\"]}", "['a', 'b']"},
      {"{\"k\": \"v\"}", "{'k': 'v'}"},
      {"[1, 2]", "[1, 2]"},
      {"  \"[\"quoted whole\"]\"  ", "['quoted whole']"},
      {"[\"\\ud800x\"]", "['\\ud800x']"},
      {"nothing useful", "<nothing>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(_extract_array_content(body_with(c.content))), c.expected) << c.content;
  }
}

TEST(ExtractArrayContent, KeepsLoneSurrogatesOfTheBody) {
  // The body itself escapes a lone surrogate inside the content.
  const std::string body = R"({"choices": [{"message": {"content": "[\"\ud800\", \"ok\"]"}}]})";
  auto v = _extract_array_content(body);
  ASSERT_TRUE(v && v->is_list());
  EXPECT_EQ(v->items()[0].str(), "\xED\xA0\x80");
  EXPECT_EQ(v->items()[1].str(), "ok");
}

TEST(ExtractArrayContent, FailsOnRepliesWithoutChoices) {
  auto message_of = [](const std::string& body) {
    try {
      _extract_array_content(body);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(message_of("{}"), "Gateway route failure: expected LLM choices but got {}");
  EXPECT_EQ(message_of(R"({"choices": []})"),
            "Gateway route failure: expected LLM choices but got {\"choices\": []}");
  const std::string long_error = "{\"error\": \"" + std::string(1000, 'e') + "\"}";
  const std::string prefix = "Gateway route failure: expected LLM choices but got ";
  const std::string m = message_of(long_error);
  ASSERT_EQ(m.rfind(prefix, 0), 0u);
  EXPECT_EQ(m.size() - prefix.size(), 300u);

  EXPECT_THROW(_extract_array_content(R"({"choices": [{}]})"), ReplyShapeError);
  EXPECT_THROW(_extract_array_content(R"({"choices": [{"message": {}}]})"), ReplyShapeError);
  EXPECT_THROW(_extract_array_content(R"({"choices": [{"message": {"content": 5}}]})"),
               ReplyShapeError);
  EXPECT_THROW(_extract_array_content("<html>busy</html>"), ReplySyntaxError);
}

}  // namespace
}  // namespace qvn::translation
