/*
 * Checks how languages are resolved, how an envelope mapping is validated and how a mapping
 * declared by a service is converted. The capability helper builds a valid mapping from JSON text,
 * and failure turns a refusal into its message and code, so that tables of bad input can be
 * compared with exact texts. Many rows also pin the order of the checks, because input with
 * several faults must report a particular one.
 */
#include "local_providers/capabilities.h"

#include <string>

#include <gtest/gtest.h>

namespace qvn::local_providers {
namespace {

using json::Json;

// Goes through the validator instead of the constructor, so the mappings under test obey the same
// rules as configured ones.
LocalProviderLanguageCapability capability(const std::string& text) {
  return detail::validate_language_capability(Json::parse(text));
}

// Returns "<accepted>" when nothing is thrown, which matches no expected message and so fails the
// comparison. Other exception types are not caught and fail the test themselves.
std::string failure(const std::function<void()>& run, std::string* code = nullptr) {
  try {
    run();
  } catch (const LocalProviderError& error) {
    if (code) *code = error.code();
    return error.message();
  }
  return "<accepted>";
}

TEST(LanguageResolveTest, MapsFoldsPassesAndFallsBack) {
  // Builds the same two rows under a chosen mode, so differences between the results come from the
  // mode alone.
  const auto english = [](const std::string& mode) {
    return capability(R"({"mode": ")" + mode + R"(", "source": "manual",
                          "items": [{"language": "English", "request_value": "en"},
                                    {"language": "Straße", "request_value": "de-x"}]})");
  };
  // A match in the rows must give the same value in every mode, because the mode matters only for
  // unmapped text.
  for (const char* mode : {"list", "all", "unknown"}) {
    const auto cap = english(mode);
    EXPECT_EQ(cap.resolve("  english \t"), "en") << mode;
    EXPECT_EQ(cap.resolve("en"), "en") << mode;
    // The sharp s folds to "ss", which a plain lower-case comparison would miss.
    EXPECT_EQ(cap.resolve("STRASSE"), "de-x") << mode;
    // Trimming has to cover Unicode blanks: no-break space, ideographic space, next line and line
    // separator.
    EXPECT_EQ(cap.resolve("\u00a0\u3000\u0085English\u2028"), "en") << mode;
  }

  const auto list = english("list");
  std::string code;
  // "EN" is not the label "English", and request values are matched exactly, so the row with "en"
  // does not help.
  EXPECT_EQ(failure([&] { list.resolve("EN"); }, &code), "当前本地配置未声明支持“EN”，请检查语言映射。");
  EXPECT_EQ(code, "LOCAL_LANGUAGE_UNSUPPORTED");
  // A missing language and a blank one share the placeholder for empty, so the message does not
  // show a bare pair of quotes.
  EXPECT_EQ(failure([&] { list.resolve(std::nullopt); }), "当前本地配置未声明支持“（空）”，请检查语言映射。");
  EXPECT_EQ(failure([&] { list.resolve("  "); }), "当前本地配置未声明支持“（空）”，请检查语言映射。");
  int fallback_calls = 0;
  const LanguageFallback fallback = [&](const std::string& s) {
    ++fallback_calls;
    return "fb:" + s;
  };
  EXPECT_THROW(list.resolve("French", fallback), LocalProviderError);
  // The counter shows that list mode refuses without asking the fallback, even when one is
  // supplied.
  EXPECT_EQ(fallback_calls, 0);

  const auto all = english("all");
  // The fallback receives the trimmed text, and its answer is returned as it is.
  EXPECT_EQ(all.resolve(" French ", fallback), "fb:French");
  EXPECT_EQ(all.resolve(std::nullopt, fallback), "fb:");
  EXPECT_EQ(all.resolve(" French "), "French");
  // A default capability has no rows and mode "unknown", so text passes through trimmed.
  EXPECT_EQ(LocalProviderLanguageCapability().resolve(" zh "), "zh");
}

TEST(LanguageResolveTest, RefusesMalformedTaskLanguages) {
  const LocalProviderLanguageCapability none;
  const std::string bad = "当前任务的语言标识格式无效。";
  // 160 characters is the longest text accepted; the loop below starts with 161.
  EXPECT_EQ(none.resolve(std::string(160, 'a')), std::string(160, 'a'));
  // With the tab this is 161 characters, but trimming comes before counting, and the tab is gone
  // before the search for control characters too.
  EXPECT_EQ(none.resolve(std::string(80, 'a') + std::string(80, 'x') + "\t"), std::string(80, 'a') + std::string(80, 'x'));
  // The control characters stand in the middle, where trimming cannot remove them. They include
  // DEL and two from the range U+0080 to U+009F, so a test for values below 0x20 would not do.
  for (const std::string& language : {std::string(161, 'a'), std::string("en\tGB"), std::string("en\u0085GB"),
                                      std::string("en\x7fGB"), std::string("en\u009fGB")}) {
    std::string code;
    EXPECT_EQ(failure([&] { none.resolve(language); }, &code), bad);
    EXPECT_EQ(code, "LOCAL_CAPABILITY_MISMATCH");
  }
  // Length counts characters, not bytes.
  EXPECT_NO_THROW(none.resolve(std::string(160 / 2, 'a') + [] {
    // Adds 80 characters of three bytes each to 80 ASCII letters: 160 characters in 320 bytes,
    // right at the limit.
    std::string s;
    for (int i = 0; i < 80; ++i) s += "语";
    return s;
  }()));
}

TEST(LanguageCapabilityTest, ValidatesTheEnvelopeMapping) {
  EXPECT_EQ(detail::validate_language_capability(Json()), LocalProviderLanguageCapability());

  // Two labels share the request value "zh", which is allowed; only labels must be unique. All
  // three strings of the first row are padded to check the trimming.
  const auto cap = capability(R"({"mode": "list", "source": "advertised", "items": [
      {"language": " Chinese ", "request_value": " zh ", "label": " 中文 "},
      {"language": "English", "request_value": "zh", "label": null}]})");
  EXPECT_EQ(cap.mode(), "list");
  EXPECT_EQ(cap.source(), "advertised");
  // The null label of the second row reads as an empty one.
  const std::vector<LocalProviderLanguageItem> items = {{"Chinese", "zh", "中文"}, {"English", "zh", ""}};
  EXPECT_EQ(cap.items(), items);
  EXPECT_TRUE(capability(R"({"mode": "all", "source": "manual", "items": []})").items().empty());

  Json many = Json::parse(R"({"mode": "list", "source": "manual", "items": []})");
  // Fills the mapping to exactly 256 rows, the largest size accepted.
  for (int i = 0; i < 256; ++i) many["items"].push_back({{"language", "L" + std::to_string(i)}, {"request_value", "v"}});
  EXPECT_EQ(detail::validate_language_capability(many).items().size(), 256u);
  // The 257th row tips it over the limit, and the table below uses the result as its oversized
  // case.
  many["items"].push_back({{"language", "L256"}, {"request_value", "v"}});

  const std::string invalid = "本地服务语言能力配置无效。";
  const std::string count = "本地服务语言映射为空或数量过多。";
  const std::string item = "本地服务语言映射格式无效。";
  struct Case {
    Json raw;
    std::string message;
  };
  // Uses mode "all", so the rule against an empty list does not interfere with the faults in the
  // rows.
  auto with_items = [](const char* items) {
    return Json::parse(std::string(R"({"mode": "all", "source": "manual", "items": )") + items + "}");
  };
  // The faults run from the outer object through its row count to the fields of single rows. Types
  // are covered as well as values, such as a number for the mode or an array holding the right
  // source.
  const Case cases[] = {
      {Json::object(), invalid},
      {Json::array(), invalid},
      {"list", invalid},
      {Json::parse(R"({"mode": "all", "source": "manual", "items": [], "extra": 1})"), invalid},
      {Json::parse(R"({"mode": "ALL", "source": "manual", "items": []})"), invalid},
      {Json::parse(R"({"mode": 1, "source": "manual", "items": []})"), invalid},
      {Json::parse(R"({"mode": "all", "source": ["manual"], "items": []})"), invalid},
      {Json::parse(R"({"mode": "all", "items": []})"), invalid},
      {Json::parse(R"({"mode": "all", "source": "manual", "items": {}})"), invalid},
      {Json::parse(R"({"mode": "list", "source": "manual", "items": []})"), count},
      {many, count},
      {with_items(R"(["en"])"), item},
      {with_items(R"([{"language": "en", "request_value": "en", "code": "x"}])"), item},
      {with_items(R"([{"language": 5, "request_value": "en"}])"), "本地服务语言标识格式无效。"},
      {with_items(R"([{"language": "  ", "request_value": "en"}])"), "本地服务语言标识格式无效。"},
      {with_items(R"([{"language": "e\u0001n", "request_value": "en"}])"), "本地服务语言标识格式无效。"},
      {with_items(R"([{"language": "en"}])"), "本地服务语言请求值格式无效。"},
      {with_items(R"([{"language": "en", "request_value": "en", "label": ""}])"), "本地服务语言名称格式无效。"},
      {with_items(R"([{"language": "EN", "request_value": "a"}, {"language": "en", "request_value": "b"}])"),
       "本地服务语言映射包含重复语言。"},
      {with_items(R"([{"language": "ß", "request_value": "a"}, {"language": "SS", "request_value": "b"}])"),
       "本地服务语言映射包含重复语言。"},
      // The first faulty element wins, and within it the language first.
      {with_items(R"([{"language": "", "request_value": ""}, "x"])"), "本地服务语言标识格式无效。"},
      {with_items(R"([{"language": "a", "request_value": "a"}, {"language": "A", "request_value": ""}])"),
       "本地服务语言映射包含重复语言。"},
  };
  for (const auto& c : cases) {
    std::string code;
    // The raw JSON is added to a failure, since many rows share the same expected message.
    EXPECT_EQ(failure([&] { detail::validate_language_capability(c.raw); }, &code), c.message) << c.raw.dump();
    EXPECT_EQ(code, "LOCAL_CAPABILITY_MISMATCH");
  }
  // One character over the limit. It counts as a malformed label and has no message of its own.
  const std::string long_language(161, 'x');
  EXPECT_EQ(failure([&] {
              detail::validate_language_capability(
                  {{"mode", "all"}, {"source", "manual"},
                   {"items", {{{"language", long_language}, {"request_value", "x"}}}}});
            }),
            "本地服务语言标识格式无效。");
}

TEST(AdvertisedCapabilityTest, ConvertsThenValidates) {
  const auto none = parse_advertised_language_capability(Json());
  // Differs from a default capability in its source, so the two do not compare equal.
  EXPECT_EQ(none, LocalProviderLanguageCapability("unknown", "advertised", {}));

  // The service claims the source "manual", which must be overwritten. The rows use one spelling
  // of the request value each, which is allowed within one mapping.
  const auto cap = parse_advertised_language_capability(Json::parse(R"({"mode": "list", "source": "manual",
      "items": [{"language": "English", "requestValue": "en"}, {"language": "中文", "request_value": "zh", "label": "Chinese"}]})"));
  EXPECT_EQ(cap.source(), "advertised");
  const std::vector<LocalProviderLanguageItem> items = {{"English", "en", ""}, {"中文", "zh", "Chinese"}};
  EXPECT_EQ(cap.items(), items);
  // The source may also be left out, unlike in an envelope, because conversion fills it in.
  EXPECT_EQ(parse_advertised_language_capability(Json::parse(R"({"mode": "all", "items": []})")).source(), "advertised");

  const std::string invalid = "本地服务声明的语言能力格式无效。";
  struct Case {
    std::string raw;
    std::string message;
  };
  // A bad mode or a blank label ends in the general message, as the validator's own text is
  // replaced. Shape faults found during conversion keep their specific ones.
  const Case cases[] = {
      {R"([])", invalid},
      {R"({"mode": "all"})", invalid},
      {R"({"mode": "all", "items": [], "x": 1})", invalid},
      {R"({"mode": "bogus", "items": []})", invalid},
      {R"({"mode": "all", "items": [{"language": " ", "request_value": "en"}]})", invalid},
      {R"({"mode": "all", "items": [{"language": "en", "request_value": "en", "extra": 1}]})",
       "本地服务声明的语言映射格式无效。"},
      {R"({"mode": "all", "items": [{"language": "en", "requestValue": "en", "request_value": "en"}]})",
       "本地服务声明了冲突的语言请求值。"},
      // Conversion of every row comes before validation of any.
      {R"({"mode": "all", "items": [{"language": ""}, {"language": "x", "requestValue": 1, "request_value": 2}]})",
       "本地服务声明了冲突的语言请求值。"},
      {R"({"mode": "all", "items": [{"language": "en", "request_value": "en-sk-123"}]})",
       "本地服务声明的语言能力包含已配置凭据，已拒绝显示。"},
      {R"({"mode": "all", "items": [{"language": "en", "request_value": "en", "label": "cookie-v"}]})",
       "本地服务声明的语言能力包含已配置凭据，已拒绝显示。"},
  };
  for (const auto& c : cases) {
    std::string code;
    // Every case runs with the same credentials, so the earlier rows also show that format faults
    // are reported before the credential search. In the last two the credential is part of a
    // request value and the whole of a label.
    EXPECT_EQ(failure([&] { parse_advertised_language_capability(Json::parse(c.raw), {"", "sk-123", "cookie-v"}); },
                      &code),
              c.message)
        << c.raw;
    // Unlike a faulty envelope, each of these is a fault of the service's response, including
    // those found by the shared validator.
    EXPECT_EQ(code, "LOCAL_RESPONSE_INVALID");
  }
}

}  // namespace
}  // namespace qvn::local_providers
