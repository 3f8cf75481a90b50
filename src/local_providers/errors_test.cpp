/*
 * Pins down how a failure is turned into something that can be shown. The first group builds
 * LocalProviderError objects and checks how code, message, detail and status are normalised, and
 * what to_result and local_error_result make of them. The second feeds text, raw bytes and JSON
 * through plain_user_detail, where escape removal, redaction, trimming and the length cut have to
 * work in an order that leaves no part of a credential behind. The last group checks the echo
 * guard, which uses the same credentials to refuse a successful answer.
 */
#include "local_providers/errors.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace qvn::local_providers {
namespace {

using json::Json;

// Reads integers beyond 64 bits without rounding, so the big-number cases below can expect every
// digit back.
Json exact(const char* text) {
  json::ReadOptions options;
  options.exact_big_integers = true;
  return json::parse(text, options);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The test is on the prefix, not on the list of known codes: the bare "LOCAL_" and an unknown
// LOCAL_SOMETHING_NEW pass through, while a lower-case or unprefixed code becomes
// LOCAL_RESPONSE_INVALID.
TEST(LocalProviderErrorTest, CodeKeepsOnlyTheExactPrefix) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"LOCAL_TIMEOUT", "LOCAL_TIMEOUT"},
      {"LOCAL_", "LOCAL_"},
      {"LOCAL_SOMETHING_NEW", "LOCAL_SOMETHING_NEW"},
      {"local_timeout", "LOCAL_RESPONSE_INVALID"},
      {"", "LOCAL_RESPONSE_INVALID"},
      {"TIMEOUT", "LOCAL_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalProviderError(c.given, "m").code(), c.kept) << c.given;
  }
}

TEST(LocalProviderErrorTest, MessageIsDefaultedAndCutWithoutSplittingCharacters) {
  EXPECT_EQ(LocalProviderError("LOCAL_BUSY", "").message(), "本地服务调用失败");
  // Only the field takes the default; what() stays the empty text that was given.
  EXPECT_STREQ(LocalProviderError("LOCAL_BUSY", "").what(), "");

  // Each of these characters takes three bytes in UTF-8, so 501 of them are 1503 bytes. The limit
  // counts code points: 500 remain, which is 1500 bytes.
  const std::string long_message = repeat("语", 501);
  const LocalProviderError cut("LOCAL_BUSY", long_message);
  EXPECT_EQ(text::length(cut.message()), 500u);
  EXPECT_EQ(cut.message(), repeat("语", 500));
  EXPECT_EQ(cut.what(), long_message);

  // 499 letters and two four-byte characters make 501 code points. The cut keeps the first emoji
  // whole, where a limit in bytes would have dropped or split it.
  const LocalProviderError mixed("LOCAL_BUSY", repeat("a", 499) + "😀😀");
  EXPECT_EQ(mixed.message(), repeat("a", 499) + "😀");
  EXPECT_TRUE(text::is_valid_utf8(mixed.message()));
}

TEST(LocalProviderErrorTest, ResultHasTheFixedKeyOrder) {
  const LocalProviderError full("LOCAL_AUTH_FAILED", "鉴权失败", "  body  ", {}, 401);
  EXPECT_EQ(json::dumps(full.to_result()),
            R"({"success": false, "code": "LOCAL_AUTH_FAILED", "error_code": "LOCAL_AUTH_FAILED", )"
            R"("error": "鉴权失败", "user_detail": "body", "http_status": 401})");

  // A status of 0 is still a status: the key is left out only when the optional is empty, not when
  // its value is zero.
  const LocalProviderError zero_status("LOCAL_BUSY", "忙", nullptr, {}, 0);
  EXPECT_EQ(json::dumps(zero_status.to_result()),
            R"({"success": false, "code": "LOCAL_BUSY", "error_code": "LOCAL_BUSY", "error": "忙", "http_status": 0})");

  // Each of these details cleans to empty text, so user_detail is omitted, not written as "". With
  // no status either, four keys remain: success, code, error_code and error.
  for (const UserDetail& empty : {UserDetail(), UserDetail(""), UserDetail(" \t\r\n\x01\x07\u3000"),
                                  UserDetail(Json(nullptr))}) {
    const Json result = LocalProviderError("LOCAL_BUSY", "忙", empty).to_result();
    EXPECT_FALSE(result.contains("user_detail"));
    EXPECT_FALSE(result.contains("http_status"));
    EXPECT_EQ(result.size(), 4u);
  }
}

TEST(LocalProviderErrorTest, LocalErrorResultHidesForeignFailures) {
  const std::string expected =
      R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", )"
      R"("error": "本地服务返回了客户端无法处理的结果。"})";
  EXPECT_EQ(json::dumps(local_error_result(std::runtime_error("secret internals"))), expected);
  // A thrown int is no std::exception, so it can only come in through the exception_ptr overload
  // and must still give the fixed result.
  EXPECT_EQ(json::dumps(local_error_result(std::make_exception_ptr(42))), expected);
  EXPECT_EQ(json::dumps(local_error_result(std::make_exception_ptr(std::out_of_range("x")))), expected);

  // A subclass has to be recognised by its dynamic type through both overloads, or its code and
  // message would be replaced by the generic ones.
  struct Derived : LocalProviderError {
    Derived() : LocalProviderError("LOCAL_TIMEOUT", "超时") {}
  };
  EXPECT_EQ(local_error_result(Derived())["code"], "LOCAL_TIMEOUT");
  EXPECT_EQ(local_error_result(std::make_exception_ptr(Derived()))["error"], "超时");
}

TEST(PlainUserDetailTest, CleansTextBytesAndJson) {
  struct Case {
    const char* name;
    UserDetail value;
    std::string expected;
  };
  // Complete colour sequences vanish whole. In the unfinished one, ESC and "[" go as a
  // two-character escape and "12;" stays as text; before a lower-case letter only ESC goes. The
  // NUL case passes its length of 7, since a plain C string would end at the NUL. Escapes inside
  // JSON are already printable text and stay. One non-finite number switches the whole value to
  // the single-quoted form. A lone surrogate gives one replacement mark in text but three in raw
  // bytes, one for each byte.
  const Case cases[] = {
      {"bad utf-8 bytes", RawBytes{"ok\xff\xfe!"}, "ok\uFFFD\uFFFD!"},
      {"colour sequences", "\x1b[1;31mred\x1b[0m", "red"},
      {"incomplete control sequence", "a\x1b[12;\u4e2d", "a12;\u4e2d"},
      {"two-character escape", "a\x1b" "Db", "ab"},
      {"escape then lower-case letter", "a\x1b" "xb", "axb"},
      {"nul, bell and vertical tab", std::string("a\0b\x07" "c\x0b" "d", 7), "abcd"},
      {"inner tabs and breaks stay", "a\tb\nc\r\nd\x7f", "a\tb\nc\r\nd\x7f"},
      {"ends trimmed", "\n\u3000 text \u00a0\r\n", "text"},
      {"json mapping", Json::parse(R"({"b": [1, 2.5, true, null], "a": "\u001b\u00e9", "q": "x\"y"})"),
       R"({"b": [1, 2.5, true, null], "a": "\u001bé", "q": "x\"y"})"},
      {"json list", Json::parse("[\"\\t\"]"), R"(["\t"])"},
      {"json number", Json(404), "404"},
      {"json float", Json(0.1), "0.1"},
      {"json string", Json("  plain "), "plain"},
      {"big integers", exact(R"({"n": 100000000000000000000, "m": [-18446744073709551617]})"),
       R"({"n": 100000000000000000000, "m": [-18446744073709551617]})"},
      {"non-finite in a list", Json::array({std::nan(""), 1.5}), "[nan, 1.5]"},
      {"non-finite in a map", Json{{"a", "\u3000x"}, {"b", -INFINITY}}, "{'a': '\\u3000x', 'b': -inf}"},
      {"lone surrogate in a text", "a\xED\xA0\x80" "b", "a\uFFFD" "b"},
      {"lone surrogate in bytes", RawBytes{"a\xED\xA0\x80" "b"}, "a\uFFFD\uFFFD\uFFFD" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_user_detail(c.value), c.expected) << c.name;
  }
}

TEST(PlainUserDetailTest, NeverFailsOnJsonItCannotWrite) {
  // Neither an invalid UTF-8 string nor a binary value has a JSON text form. Building an error
  // must not raise a second one, so the cleaning has to fall back to some valid text, and
  // redaction must still apply to it.
  const Json odd = Json::array({std::string("bad\xff"), Json::binary({1, 2})});
  std::string shown;
  EXPECT_NO_THROW(shown = plain_user_detail(odd, {"bad"}));
  EXPECT_TRUE(text::is_valid_utf8(shown));
  EXPECT_EQ(shown.find("bad"), std::string::npos);
  EXPECT_NO_THROW(LocalProviderError("LOCAL_BUSY", "忙", odd).to_result());
}

TEST(PlainUserDetailTest, RedactsLongestCredentialFirstAndCutsAfterwards) {
  EXPECT_EQ(plain_user_detail("k=sk1 again sk1", {"sk1"}), "k=[REDACTED] again [REDACTED]");
  // The API key begins the header value: the whole header value goes.
  EXPECT_EQ(plain_user_detail("cookie=sk1-tail;", {"sk1", "sk1-tail"}), "cookie=[REDACTED];");
  // An empty credential would match at every position, so empty entries have to be skipped.
  EXPECT_EQ(plain_user_detail("nothing sk1", {"", ""}), "nothing sk1");

  // The raw text has 3995 + 12 + 3 = 4010 code points. Redacting first gives 3995 + 10 + 3 = 4008,
  // and the cut to 4000 leaves five characters of the marker. Cutting first would have left
  // "SECRE", which no longer matches the credential.
  const std::string secret = "SECRETSECRET";
  const std::string detail = repeat("x", 3995) + secret + "yyy";
  const std::string cleaned = plain_user_detail(detail, {secret});
  EXPECT_EQ(text::length(cleaned), 4000u);
  EXPECT_EQ(cleaned, repeat("x", 3995) + "[REDA");
  EXPECT_EQ(cleaned.find("SECR"), std::string::npos);
}

// A credential the cleaning would break up, or one a JSON writer escapes,
// must not slip past the redaction.
TEST(PlainUserDetailTest, RedactsCleanedAndEscapedFormsOfCredentials) {
  // The literal is split because \x takes as many hex digits as follow, and "cd" would be read as
  // part of the escape.
  const std::string key = "sk-ab\x01" "cd-9876";
  const std::string body = "{\"error\": \"invalid key " + key + "\"}";
  for (const UserDetail& detail : {UserDetail(RawBytes{body}), UserDetail(body)}) {
    const std::string cleaned = plain_user_detail(detail, {key});
    EXPECT_EQ(cleaned, "{\"error\": \"invalid key [REDACTED]\"}");
    EXPECT_EQ(cleaned.find("cd-9876"), std::string::npos);
  }
  // The same key inside parsed JSON is written as \u0001.
  Json echoed = Json::object();
  echoed["key"] = key;
  EXPECT_EQ(plain_user_detail(echoed, {key}), R"({"key": "[REDACTED]"})");

  // A JSON writer puts a backslash before the quote and doubles the backslash, so a search for the
  // raw cookie alone would miss it.
  const std::string cookie = "session=a\"b\\c";
  Json headers = Json::object();
  headers["Cookie"] = cookie;
  const std::string shown = plain_user_detail(headers, {cookie});
  EXPECT_EQ(shown, R"({"Cookie": "[REDACTED]"})");
  EXPECT_EQ(shown.find("session"), std::string::npos);

  // A service that writes ASCII-only JSON escapes non-ASCII credentials.
  const std::string wide = "密钥-42";
  EXPECT_EQ(plain_user_detail(R"({"echo": "\u5bc6\u94a5-42"})", {wide}), R"({"echo": "[REDACTED]"})");

  // Spaces around a header value never reach the service; its echo of the
  // value it received is hidden too.
  const std::string spaced = "  tok-Zq9 \t";
  EXPECT_EQ(plain_user_detail("bad token: tok-Zq9.", {spaced}), "bad token: [REDACTED].");
  // The configured value with its trailing blanks does not occur here, so just the trimmed form
  // matches and both spaces after "Bearer" survive.
  EXPECT_EQ(plain_user_detail(R"({"got": "Bearer  tok-Zq9"})", {spaced}), R"({"got": "Bearer  [REDACTED]"})");
  // A value of spaces only adds no form that would blank every space.
  EXPECT_EQ(plain_user_detail("a b", {"   "}), "a b");
}

TEST(SecretEchoTest, RejectsAnyEchoedCredential) {
  EXPECT_FALSE(configured_secret_in("hello", {}));
  EXPECT_FALSE(configured_secret_in("hello", {"", ""}));
  EXPECT_TRUE(configured_secret_in("hello", {"", "l"}));
  EXPECT_FALSE(configured_secret_in("hello", {"HELLO"}));
  // A number is searched as its written text: "12345" contains "234".
  EXPECT_TRUE(configured_secret_in(Json(12345), {"234"}));

  EXPECT_NO_THROW(reject_configured_secret_echo("clean subtitle", {"sk-1"}));
  try {
    // The exception raised for an echo carries the offending text as its detail, so that detail
    // has to be redacted as well.
    reject_configured_secret_echo("subtitle with sk-1 inside", {"", "sk-1"});
    FAIL() << "echo not rejected";
  } catch (const LocalProviderError& error) {
    EXPECT_EQ(error.code(), "LOCAL_RESPONSE_INVALID");
    EXPECT_EQ(error.message(), "本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。");
    EXPECT_EQ(error.user_detail(), "subtitle with [REDACTED] inside");
    EXPECT_FALSE(error.http_status());
  }
  EXPECT_THROW(reject_configured_secret_echo("a", {"a"}), LocalProviderError);
}

}  // namespace
}  // namespace qvn::local_providers
