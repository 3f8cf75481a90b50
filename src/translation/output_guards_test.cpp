/*
 * Checks the guards that decide whether a translated or shortened subtitle line may replace the
 * current one. Two table tests run pairs of lines through functions that return an error text,
 * where an empty text means the pair is accepted. Others pin what those functions build on: token
 * counts, UTF-16 lengths, unsafe characters and the lookup by language name. The gate tests then
 * run a whole reply through `_sanitize_first_pass_output`, which either returns a line and logs to
 * stdout or, with the strict options, throws a LocalProviderError.
 */
#include "translation/output_guards.h"

#include <cmath>
#include <utility>
#include <string>

#include <gtest/gtest.h>

namespace qvn::translation {
namespace {

// Used as a prefix: the changed kinds follow it, joined by a comma and a space, as in "model,
// number". The rows below therefore also pin the order of the kinds.
const std::string kChanged(PROTECTED_ENTITY_CHANGED);

// One pair of lines with the error expected from each of the two checks. They differ because the
// first pass compares fewer kinds: turning "50%" into "50 percent" fails compression but passes
// there.
struct EntityCase {
  const char* current;
  const char* candidate;
  std::string compression_error;  // all five kinds
  std::string first_pass_error;   // url, model, number
};

// Tokens are compared by count, not just by presence, so "Room 5 and 5" against "Room 5" fails.
// Full-width digits equal ASCII ones, but "1000" and "1,000" are different tokens. In "共123个" the
// digits touch a letter and give no number, so adding spaces creates one and counts as a change.
TEST(ProtectedEntities, PairsOfLines) {
  const EntityCase cases[] = {
      {"Only $99 today", "Only 99 dollars today", kChanged + "money", ""},
      {"Save 50% now", "Save 50 percent now", kChanged + "percentage", ""},
      {"Save 50 PERCENT", "save 50 percent", "", ""},
      {"Use GPT-4o here", "用 gpt-4O 吧", "", ""},
      {"See https://example.com/a.", "见 https://example.com/a", "", ""},
      {"Visit https://Example.com", "访问 https://example.com", kChanged + "url", kChanged + "url"},
      {"共 １２３ 个", "total 123 items", "", ""},
      {"价格￥１００", "价格 ¥100", "", ""},
      {"共123个", "共 123 个", kChanged + "number", kChanged + "number"},
      {"あと３つ", "あと 3 つ", kChanged + "number", kChanged + "number"},
      {"사과 3개", "사과 3 개", kChanged + "number", kChanged + "number"},
      {"Room 5 and 5", "Room 5", kChanged + "number", kChanged + "number"},
      {"1000 people", "1,000 people", kChanged + "number", kChanged + "number"},
      {"RTX 4090 card", "RTX4090 card", kChanged + "model, number", kChanged + "model, number"},
      {"Call 911", "Appelez le 112", kChanged + "number", kChanged + "number"},
      {"👨‍👩‍👧 family of 3", "👨‍👩‍👧 famille de 3", "", ""},
      {"Pay 20 USD", "Pay 20 usd", "", ""},
      {"Pay 20 USD", "Pay 20 EUR", kChanged + "money", ""},
      {"https://a.com/x and 7", "7", kChanged + "url", kChanged + "url"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // Both checks see the same pair, so a row fixes the difference between them as well as each
    // result.
    EXPECT_EQ(_protected_entity_error(c.current, c.candidate), c.compression_error)
        << c.current << " | " << c.candidate;
    EXPECT_EQ(_first_pass_entity_error(c.current, c.candidate), c.first_pass_error)
        << c.current << " | " << c.candidate;
  }
}

TEST(ProtectedEntities, TokensOfOneLine) {
  // One stretch of text can count under several kinds: the "50%" inside the URL is also a
  // percentage, and the 4 of "gpt-4" is also a number. Tokens come out lower-cased and in ASCII
  // width, while the closing bracket and the full stop stay out of them.
  const auto v = _protected_entities("Update to v1.2.3 via https://x.com/?a=50% (ＧＰＴ-4 Turbo) ok.");
  EXPECT_EQ(v.url, (TokenCounts{{"https://x.com/?a=50%", 1}}));
  EXPECT_EQ(v.percentage, (TokenCounts{{"50%", 1}}));
  EXPECT_EQ(v.model, (TokenCounts{{"v1.2.3", 1}, {"gpt-4", 1}}));
  // Digits after a letter are no number; after "." or "-" they are.
  EXPECT_EQ(v.number, (TokenCounts{{"2.3", 1}, {"4", 1}}));
  EXPECT_TRUE(v.money.empty());

  // Money tokens keep their inner space and separators, so "€ 5" and "€5" would be two different
  // tokens.
  const auto m = _protected_entities("€ 5, 10元 and 3 美元, ¥1,000.50 and 7RMB");
  EXPECT_EQ(m.money, (TokenCounts{
                         {"€ 5", 1}, {"10元", 1}, {"3 美元", 1}, {"¥1,000.50", 1}, {"7rmb", 1}}));
  // Written together, amount and currency also form a model-like token.
  EXPECT_EQ(m.model, (TokenCounts{{"7rmb", 1}}));

  // The model token stops after the digits, so "PRO" is not part of it. Of the three numbers only
  // 15 stands apart from a letter, since 17 follows "A" and 24 follows "S".
  const auto spaced = _protected_entities("The IPHONE 15 PRO and the A17 chip, Galaxy S24.");
  EXPECT_EQ(spaced.model, (TokenCounts{{"a17", 1}, {"s24", 1}, {"iphone 15", 1}}));
  EXPECT_EQ(spaced.number, (TokenCounts{{"15", 1}}));
}

TEST(TextLength, CountsUtf16Units) {
  EXPECT_EQ(_text_length(""), 0u);
  EXPECT_EQ(_text_length("abc"), 3u);
  EXPECT_EQ(_text_length("中文"), 2u);
  EXPECT_EQ(_text_length("😀"), 2u);
  // Three emoji of two units each and two joiners of one unit make 8.
  EXPECT_EQ(_text_length("👨‍👩‍👧"), 8u);
  EXPECT_EQ(_text_length("\xED\xA0\x80"), 1u);  // a lone surrogate
}

// Expected verdicts of the two checks for one piece of text placed in the middle of a line, away
// from both ends.
struct UnsafeCase {
  const char* inner;
  bool first_pass;
  bool compression;
};

// The first pass refuses more: in these rows, line breaks, tabs, C1 controls and plain direction
// marks fail there but pass compression. U+2065 and U+206A sit just outside the refused range
// U+2066 to U+2069 and guard its edges. The joiners must pass, because emoji sequences and some
// scripts need them.
TEST(UnsafeOutput, CharacterTables) {
  const UnsafeCase cases[] = {
      {"\n", true, false},          {"\t", true, false},          {"\r", true, false},
      {"\x01", true, true},         {"\x1f", true, true},         {"\x7f", true, true},
      {"\u0085", true, false},      {"\u009f", true, false},      {"\u061c", true, false},
      {"\u200e", true, false},      {"\u200f", true, false},      {"\u202a", true, true},
      {"\u202e", true, true},       {"\u2066", true, true},       {"\u2069", true, true},
      {"\xED\xA0\x80", true, true}, {"\xED\xBF\xBF", true, true}, {"\u200d", false, false},
      {"\u200c", false, false},     {"\ufeff", false, false},     {"\u00a0", false, false},
      {"👨‍👩‍👧", false, false},        {"\u2065", false, false},     {"\u206a", false, false},
      {"\u2029", false, false},
  };
  for (const auto& c : cases) {
    const std::string line = std::string("left ") + c.inner + " right";
    EXPECT_EQ(_unsafe_first_pass_output(line), c.first_pass) << line;
    EXPECT_EQ(_unsafe_compression_output(line), c.compression) << line;
  }
  EXPECT_FALSE(_unsafe_first_pass_output("plain 中文 テキスト 한국어"));
}

// A line, its replacement, a free-form language name and the error expected; an empty error means
// no regression.
struct MeaningCase {
  const char* current;
  const char* candidate;
  const char* lang;
  std::string_view expected;
};

// The language decides what is checked, so the same Japanese pair fails as Japanese and passes as
// English. One modal word may replace another: "can" to "may" is accepted. Modal words count as
// whole words, so the "can" in "scanner" is none. Names are matched without regard to case or
// outer spaces and may carry a suffix such as "(US)", but "en" and "Simplified Chinese" find no
// pattern.
TEST(MeaningRegression, PredicateAndModalityRows) {
  const MeaningCase cases[] = {
      {"今日は学校に行きます。", "今日は学校。", "Japanese", LOST_PREDICATE},
      {"今日は学校に行きます。", "今日は学校。", "English", ""},
      {"行くことができます。", "行きます。", "Japanese", LOST_MODALITY},
      {"学校へ行く」", "学校へ行く", "japanese", ""},
      {"학교에 갑니다.", "학교에 감.", "Korean", LOST_PREDICATE},
      {"학교에 가요", "학교에 가다!", "Korean", ""},
      {"갈 수 있어요", "가요", "Korean", LOST_MODALITY},
      {"You can go.", "You go.", "English", LOST_MODALITY},
      {"You can go.", "You may go.", "English", ""},
      {"You CAN go", "You go", " english (US) ", LOST_MODALITY},
      {"You can go.", "You go.", "en", ""},
      {"You can go.", "You go.", "Russian", ""},
      {"The scanner works", "It works", "English", ""},
      {"Hello.", " ...", "English", LOST_PREDICATE},
      {"Hello", "!!", "Spanish", LOST_PREDICATE},
      {"", "", "English", ""},
      {"你可以走了", "你走了", "Chinese", LOST_MODALITY},
      {"你可以走了", "你走了", "Simplified Chinese", ""},
      {"你可以去", "你去", "Cantonese", LOST_MODALITY},
      {"Puedes venir", "Ven", "Spanish", LOST_MODALITY},
      {"¿Podría ayudar?", "¿Ayuda?", "Spanish", LOST_MODALITY},
      {"Il faut partir", "Partons", "French", LOST_MODALITY},
      {"Ich muss gehen.", "Ich gehe.", "German", LOST_MODALITY},
      {"Wir MÜSSEN los", "Wir gehen", "German", LOST_MODALITY},
      {"Wir koennen los", "Wir gehen", "German", LOST_MODALITY},
      // "muß" is not among the modal words: full case folding must not
      // turn it into "muss".
      {"Ich muß gehen.", "Ich gehe.", "German", ""},
      {"Ich MUSS gehen.", "Ich muß gehen.", "German", LOST_MODALITY},
      {"Você pode ir", "Você vai", "Portuguese", LOST_MODALITY},
      {"Può venire", "Viene", "Italian", LOST_MODALITY},
  };
  for (const auto& c : cases) {
    // The language is part of the message because one pair appears under several languages with
    // different results.
    EXPECT_EQ(_meaning_regression_error(c.current, c.candidate, c.lang), c.expected)
        << c.current << " | " << c.candidate << " | " << c.lang;
  }
}

TEST(MeaningRegression, PredicateAndPatternLookup) {
  // Closing punctuation and brackets are passed over before the ending is judged; a text of
  // nothing else has no predicate in English either.
  EXPECT_TRUE(_ends_with_predicate("行きます。」", "japanese"));
  EXPECT_FALSE(_ends_with_predicate("学校", "japanese"));
  EXPECT_FALSE(_ends_with_predicate("カメラ", "japanese"));
  EXPECT_FALSE(_ends_with_predicate(" 。！ ", "english"));
  EXPECT_TRUE(_ends_with_predicate("좋아요~", "korean"));
  EXPECT_FALSE(_ends_with_predicate("학교", "korean"));

  // The indices tie this test to the order of MODALITY_PATTERNS, so moving a row there means
  // changing them here. An unknown or empty name gives an empty pattern.
  EXPECT_EQ(_modality_pattern("Chinese"), MODALITY_PATTERNS[1].pattern);
  EXPECT_EQ(_modality_pattern("  CANTONESE "), MODALITY_PATTERNS[2].pattern);
  EXPECT_EQ(_modality_pattern("german (Swiss)"), MODALITY_PATTERNS[7].pattern);
  EXPECT_EQ(_modality_pattern("Simplified Chinese"), "");
  EXPECT_EQ(_modality_pattern(""), "");
  EXPECT_EQ(SENTENCE_TAIL_PUNCTUATION.size(), 29u);
}

// What one call to the gate returned and what it printed to stdout meanwhile.
struct GateResult {
  std::string line;
  std::string log;
};

GateResult gate(std::string_view source, const ReplyValue& candidate,
                std::optional<std::string_view> fallback, const FirstPassOptions& options = {}) {
  // GoogleTest allows one stdout capture at a time, so each path out of this helper has to end the
  // one started here.
  testing::internal::CaptureStdout();
  std::string line;
  try {
    line = _sanitize_first_pass_output(source, candidate, fallback, "BatchTranslation", options);
  } catch (...) {
    // Ends the capture and drops its text before the error goes on; otherwise the next call to
    // gate would start a second capture and abort.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return {line, testing::internal::GetCapturedStdout()};
}

// With default options a refused reply never throws. The fallback is returned untouched, as "  fb
// " shows; a missing, empty or blank fallback gives way to the source line.
TEST(FirstPassGate, CloudModeFallsBackWithOneLogLine) {
  auto s = ReplyValue::string;
  // The outer line breaks are trimmed before the control check, so this reply passes, while
  // "Appelez\n911" below is refused for its inner one.
  EXPECT_EQ(gate("Hello 5", s("\nBonjour 5\n"), "Hello 5").line, "Bonjour 5");
  EXPECT_EQ(gate("Hello 5", s("\nBonjour 5\n"), "Hello 5").log, "");

  struct Row {
    ReplyValue candidate;
    std::optional<std::string_view> fallback;
    std::string line;
    std::string log;
  };
  // The ideographic space U+3000 counts as blank. In the last row the full-width digits equal 911,
  // and the reply is returned in its own spelling.
  const Row rows[] = {
      {ReplyValue::integer(5), "fb", "fb",
       "[BatchTranslation] Rejected non-string result; keeping fallback.\n"},
      {ReplyValue(), std::nullopt, "Call 911",
       "[BatchTranslation] Rejected non-string result; keeping fallback.\n"},
      {ReplyValue::list({s("x")}), "  fb  ", "  fb  ",
       "[BatchTranslation] Rejected non-string result; keeping fallback.\n"},
      {s(" \u3000 "), " ", "Call 911",
       "[BatchTranslation] Rejected empty result; keeping fallback.\n"},
      {s("Appelez\u200f 911"), "fb", "fb",
       "[BatchTranslation] Rejected control/Bidi characters; keeping fallback.\n"},
      {s("Appelez\n911"), "fb", "fb",
       "[BatchTranslation] Rejected control/Bidi characters; keeping fallback.\n"},
      {s("Appelez le 112"), "", "Call 911",
       "[BatchTranslation] Rejected result: 受保护实体发生变化: number; keeping fallback.\n"},
      {s("Appelez le ９１１"), "fb", "Appelez le ９１１", ""},
  };
  for (const auto& r : rows) {
    const GateResult g = gate("Call 911", r.candidate, r.fallback);
    EXPECT_EQ(g.line, r.line) << r.candidate.py_repr();
    EXPECT_EQ(g.log, r.log) << r.candidate.py_repr();
  }
}

TEST(FirstPassGate, StrictModeRaises) {
  using local_providers::LocalProviderError;
  // The first flag turns a refusal into an exception, the list holds texts to keep out of error
  // details, and the last flag switches the content checks on.
  const FirstPassOptions local{true, {"sk-secret"}, false};
  try {
    gate("Hi", ReplyValue::list({ReplyValue::integer(1), ReplyValue::string("sk-secret")}), "Hi", local);
    // FAIL leaves the test at once, so a call that returns without throwing cannot pass unnoticed.
    FAIL() << "no error";
  } catch (const LocalProviderError& e) {
    EXPECT_STREQ(e.what(), "本地语言模型返回了非文本翻译。");
    EXPECT_EQ(e.code(), "LOCAL_RESPONSE_INVALID");
    // The rest of the list is still shown; just the listed text is gone from it.
    EXPECT_NE(e.user_detail().find("[1, "), std::string::npos) << e.user_detail();
    EXPECT_EQ(e.user_detail().find("sk-secret"), std::string::npos) << e.user_detail();
  }
  try {
    gate("Hi", ReplyValue::string("  "), "Hi", local);
    FAIL() << "no error";
  } catch (const LocalProviderError& e) {
    EXPECT_STREQ(e.what(), "本地语言模型返回了空翻译。");
    EXPECT_EQ(e.user_detail(), "");
  }
  // Without content checks, local output is the user's own.
  const GateResult g = gate("x 5", ReplyValue::string(" a\tb 7\u202e "), "x 5", local);
  EXPECT_EQ(g.line, "a\tb 7\u202e");
  EXPECT_EQ(g.log, "");

  const FirstPassOptions checked{true, {}, true};
  try {
    gate("x 5", ReplyValue::string("y\u2066 5"), "x 5", checked);
    FAIL() << "no error";
  } catch (const LocalProviderError& e) {
    EXPECT_STREQ(e.what(), "本地语言模型响应包含不安全控制字符。");
    EXPECT_FALSE(e.user_detail().empty());
  }
  try {
    gate("x 5", ReplyValue::string(" y 6 "), "x 5", checked);
    FAIL() << "no error";
  } catch (const LocalProviderError& e) {
    EXPECT_STREQ(e.what(), "本地语言模型修改了字幕中的受保护实体。");
    // The detail carries the reply after trimming, not as received.
    EXPECT_EQ(e.user_detail(), "y 6");
  }
  // Shown as Python's json.dumps writes them, or as str() where JSON has no
  // form; one U+FFFD per lone surrogate in texts and in JSON alike.
  using R = ReplyValue;
  // The literal is split because a "b" right after \x80 would be read as another hex digit.
  const std::string surrogate = "a\xED\xA0\x80" "b";
  // Top-level texts and booleans appear in their str() form, hence "False" and not "false". A NaN
  // or infinity anywhere inside moves the whole value to the Python form, where a lone surrogate
  // is written as an escape and needs no U+FFFD.
  const std::pair<ReplyValue, std::string> details[] = {
      {R::list({R::integer(1)}), "[1]"},
      {R::string("ok"), "ok"},
      {R::boolean(false), "False"},
      {R::dict({{R::string("n"), R::big_integer("100000000000000000000")}}), R"({"n": 100000000000000000000})"},
      {R::list({R::big_integer("-18446744073709551617"), R::floating(1e20)}), "[-18446744073709551617, 1e+20]"},
      {R::list({R::floating(std::nan(""))}), "[nan]"},
      {R::dict({{R::string("a"), R::list({R::floating(-INFINITY)})}, {R::string("b"), R::string("x")}}),
       "{'a': [-inf], 'b': 'x'}"},
      {R::string(surrogate), "a\uFFFD" "b"},
      {R::list({R::string(surrogate)}), "[\"a\uFFFD" "b\"]"},
      {R::list({R::string(surrogate), R::floating(NAN)}), "['a\\ud800b', nan]"},
      {R::set({R::integer(1)}), "{1}"},
  };
  for (const auto& [reply, shown] : details) {
    EXPECT_EQ(local_providers::plain_user_detail(reply_detail(reply)), shown) << reply.py_repr();
  }
  // A null reply has no detail.
  try {
    // It shares its message with other non-text replies, so the empty detail is what tells it
    // apart.
    gate("Hi", ReplyValue(), "Hi", local);
    FAIL() << "no error";
  } catch (const LocalProviderError& e) {
    EXPECT_STREQ(e.what(), "本地语言模型返回了非文本翻译。");
    EXPECT_EQ(e.user_detail(), "");
  }
}

}  // namespace
}  // namespace qvn::translation
