/*
 * Runs LocalOpenAIProvider against a fake service in the same process and checks both sides of the
 * exchange: the requests the service recorded and the value or LocalProviderError the caller gets.
 * A test builds a configuration from the service's URL plus overrides, queues a reply for a route
 * where the default answer will not do, then calls chat_completions() or probe(). Queued replies
 * are consumed by the next call to that route, so a reply has to be queued right before the call
 * it is meant for. Expected JSON is often compared as dumped text, which makes key order part of
 * what is tested.
 */
#include "local_providers/openai_compatible.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fake_local_service.h"

namespace qvn::local_providers {
namespace {

using json::Json;
using testing::FakeLocalService;
using testing::LocalRoute;
using testing::Reply;


// Lists the keys in the order the object holds them, so a comparison with a vector checks the
// order as well as the set of keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The first payload mixes passed keys with two that must vanish, "enable_thinking" and "n". It
// also tries to set "stream" and "model", which the provider has to override.
TEST(LocalOpenAIProvider, ChatSendsOnlyKnownKeysWithTheConfiguredModel) {
  FakeLocalService service;
  LocalOpenAIProvider provider(testing::local_config(service.url("/v1"), Json{{"model", "qwen-local"}}));
  const Json payload = {{"stream", true},
                        {"model", "other"},
                        {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                        {"enable_thinking", false},
                        {"temperature", 0.3},
                        {"n", 2}};
  provider.chat_completions(payload);
  // With no known key in the payload, the request still carries the two keys the provider sets
  // itself.
  provider.chat_completions(Json{{"enable_thinking", false}});
  const auto calls = service.calls(LocalRoute::Chat);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.path, "/v1/chat/completions");
  // "stream" and "model" keep the places they had in the payload: their values are replaced where
  // they stand, not removed and appended. In the second call, where they were absent, they are
  // added with "model" first.
  EXPECT_EQ(keys_of(calls[0].body()), (std::vector<std::string>{"stream", "model", "messages", "temperature"}));
  EXPECT_EQ(calls[0].body()["model"], "qwen-local");
  EXPECT_EQ(calls[0].body()["stream"], false);
  EXPECT_EQ(json::dumps(calls[1].body()), R"({"model": "qwen-local", "stream": false})");
  EXPECT_EQ(calls[0].request.header("Content-Type"), "application/json");
}

// Drives one provider through bad and good replies in turn, so a refused reply must also leave the
// client usable for the next call.
TEST(LocalOpenAIProvider, ChatRepliesAreCheckedAllOrNothing) {
  FakeLocalService service;
  LocalOpenAIProvider provider(testing::local_config(
      service.url("/v1"), Json{{"api_key", "sk-SECRET"}, {"headers", {{"X-Token", "hdr-SECRET"}}}}));
  constexpr std::string_view missing = "本地语言模型响应缺少 choices[0].message.content。";
  constexpr std::string_view not_text = "本地语言模型返回的 content 不是文本。";
  struct Case {
    Json reply;
    std::string_view message;  // empty: success
  };
  // Two faults are told apart. When the path to content breaks anywhere (no choices, choices not
  // an array, no message, no content key), the reply counts as missing it. When the key is there
  // but holds null, a number or an array, it is "not text". An empty string is a valid text and
  // succeeds.
  const std::vector<Case> cases = {
      {Json{{"choices", Json::array()}}, missing},
      {Json{{"choices", "abc"}}, missing},
      {Json{{"choices", Json::array({Json{{"text", "x"}}})}}, missing},
      {Json{{"choices", Json::array({Json{{"message", Json::array()}}})}}, missing},
      {Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}}}}})}}, missing},
      {Json::object(), missing},
      {testing::chat_reply_json(nullptr), not_text},
      {testing::chat_reply_json(3), not_text},
      {testing::chat_reply_json(Json::array({"a"})), not_text},
      {testing::chat_reply_json("echo sk-SECRET"), SECRET_ECHO_MESSAGE},
      {testing::chat_reply_json("echo hdr-SECRET!"), SECRET_ECHO_MESSAGE},
      {testing::chat_reply_json(""), ""},
      {Json{{"choices", Json::array({Json{{"message", Json{{"content", " spaced "}}}}, Json{{"x", 1}}})}, {"id", 7}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.reply));
    service.enqueue(LocalRoute::Chat, Reply::json(c.reply));
    if (c.message.empty()) {
      // The whole reply is compared, not just the text: " spaced " keeps its blanks, and the
      // second choice and "id" survive.
      EXPECT_EQ(provider.chat_completions(Json::object()), c.reply);
      continue;
    }
    LocalProviderError e = testing::local_failure_of([&] { provider.chat_completions(Json::object()); });
    EXPECT_EQ(e.code(), LOCAL_RESPONSE_INVALID);
    EXPECT_EQ(e.message(), c.message);
    // Both configured credentials contain "SECRET", so one search covers the API key and the
    // custom header value.
    EXPECT_EQ(e.user_detail().find("SECRET"), std::string::npos) << e.user_detail();
    // An echo is reported with the credential masked in the detail, so the user still sees that
    // something was there.
    if (c.message == SECRET_ECHO_MESSAGE) {
      EXPECT_NE(e.user_detail().find("[REDACTED]"), std::string::npos);
    }
  }
}

// Checks how the probed URL is derived from base URL, endpoint path and stage, first through
// probe_url() and then through the request that really arrives.
TEST(LocalOpenAIProvider, ProbeAsksTheModelListOrTheCapabilitiesDocument) {
  struct Case {
    std::string base_path;
    std::string endpoint_path;
    std::string stage;
    std::string expected;
  };
  // For llm and asr, a base that already ends in the endpoint path loses that ending before
  // "models" is added: "/v1/chat/completions" gives "/v1/models", even when the endpoint path is
  // written with two leading slashes. For tts, "capabilities" goes below the synthesis path, which
  // is "/tts/generate" when none is configured; a trailing slash on it adds no empty segment.
  const std::vector<Case> cases = {
      {"/v1/", "", "llm", "/v1/models"},
      {"/v1/chat/completions", "//chat/completions", "llm", "/v1/models"},
      {"/v1/chat/completions", "/chat/completions", "asr", "/v1/models"},
      {"/v1", "/chat/completions", "llm", "/v1/models"},
      {"", "", "tts", "/tts/generate/capabilities"},
      {"/api", "/synthesize", "tts", "/api/synthesize/capabilities"},
      {"/api", "/synthesize/", "tts", "/api/synthesize/capabilities"},
  };
  FakeLocalService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path + " + " + c.endpoint_path);
    // Forgets the calls of the previous case, since the count below expects exactly one.
    service.clear();
    LocalOpenAIProvider p(
        testing::local_config(service.url(c.base_path), testing::with_endpoint_path(c.endpoint_path), c.stage));
    EXPECT_EQ(p.probe_url(), service.url(c.expected));
    p.probe();
    ASSERT_EQ(service.calls().size(), 1u);
    EXPECT_EQ(service.calls()[0].request.method, "GET");
    EXPECT_EQ(service.calls()[0].request.target, c.expected);
  }
}

TEST(LocalOpenAIProvider, ProbeReportsModelsAndDeclaredLanguages) {
  FakeLocalService service;
  LocalOpenAIProvider openai(testing::local_config(service.url("/v1"), Json{{"model", "m1"}}));
  auto probe_with = [&](LocalOpenAIProvider& p, LocalRoute route, const Json& answer) {
    service.enqueue(route, Reply::json(answer));
    return p.probe();
  };
  // Of the five entries two survive: "m1", and the number 7 turned into the text "7". A null id, a
  // bare string and an object without an id are skipped without failing the probe. The "languages"
  // block adds nothing to the result under the openai protocol.
  Json mixed = probe_with(openai, LocalRoute::Models,
                          Json{{"data", Json::array({Json{{"id", "m1"}}, Json{{"id", nullptr}}, "bare", Json::object(),
                                                     Json{{"id", 7}}})},
                               {"languages", {{"mode", "all"}, {"items", Json::array()}}}});
  EXPECT_EQ(json::dumps(mixed),
            R"({"success": true, "stage": "llm", "protocol": "openai", "models": ["m1", "7"], )"
            R"("configured_model_available": true})");

  // Both limits are exceeded at once: 250 entries against PROBE_MAX_MODELS and a 300-character id
  // against PROBE_MAX_MODEL_CHARS. Entry 0 is cut to 256 characters and entry 199 is the last one
  // kept.
  Json many = Json::array();
  for (int i = 0; i < 250; ++i) many.push_back(Json{{"id", i == 0 ? std::string(300, 'a') : "M" + std::to_string(i)}});
  Json capped = probe_with(openai, LocalRoute::Models, Json{{"data", many}});
  ASSERT_EQ(capped["models"].size(), 200u);
  EXPECT_EQ(capped["models"][0], std::string(256, 'a'));
  EXPECT_EQ(capped["models"][199], "M199");
  EXPECT_EQ(capped["configured_model_available"], false);

  // Without an array under "data" there is no list to contradict the configured model, so it is
  // reported as available although no model was named.
  for (const Json& none : {Json::object(), Json{{"data", Json{{"id", "x"}}}}}) {
    Json r = probe_with(openai, LocalRoute::Models, none);
    EXPECT_EQ(r["models"], Json::array());
    EXPECT_EQ(r["configured_model_available"], true);
  }
  // Model ids are compared with case: the service offers "M1", the configuration asks for "m1",
  // and that is no match.
  EXPECT_EQ(probe_with(openai, LocalRoute::Models, Json{{"data", Json::array({Json{{"id", "M1"}}})}})
                ["configured_model_available"],
            false);

  LocalOpenAIProvider tts(testing::local_config(service.url("/v1"), Json{{"api_key", "sk-tts"}}, "tts"));
  // The two items spell the request value differently, "requestValue" and "request_value"; both
  // must come out as "request_value". A null label is left out of the result, not passed on as
  // null.
  const Json listed = {{"mode", "list"},
                       {"items", Json::array({Json{{"language", "English"}, {"requestValue", "en"}, {"label", "英语"}},
                                              Json{{"language", "Chinese"}, {"request_value", "zh"}, {"label", nullptr}}})}};
  struct Case {
    Json answer;
    std::string capability;
  };
  const std::string unknown = R"({"mode": "unknown", "source": "advertised", "items": []})";
  const std::string declared =
      R"({"mode": "list", "source": "advertised", "items": [{"language": "English", "request_value": "en", )"
      R"("label": "英语"}, {"language": "Chinese", "request_value": "zh"}]})";
  // "capabilities.languages" takes precedence as soon as the key exists, even when null, which
  // then yields the unknown form. The top-level "languages" is used when "capabilities" is not an
  // object or lacks that key.
  const std::vector<Case> cases = {
      {Json{{"capabilities", {{"languages", listed}}}}, declared},
      {Json{{"capabilities", {{"languages", nullptr}}}, {"languages", listed}}, unknown},
      {Json{{"capabilities", Json::array()}, {"languages", listed}}, declared},
      {Json{{"capabilities", {{"other", 1}}}, {"languages", listed}}, declared},
      {Json::object(), unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.answer));
    Json r = probe_with(tts, LocalRoute::Capabilities, c.answer);
    EXPECT_EQ(r["protocol"], "qvn_tts_v1");
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "stage", "protocol", "models",
                                                    "configured_model_available", "language_capability"}));
    EXPECT_EQ(json::dumps(r["language_capability"]), c.capability);
  }
  // The credential hides in an item's request value here. It is refused with a message of its own,
  // different from SECRET_ECHO_MESSAGE.
  service.enqueue(LocalRoute::Capabilities,
                  Reply::json(Json{{"languages", {{"mode", "all"}, {"items", Json::array({Json{{"language", "x"}, {"request_value", "sk-tts"}}})}}}}));
  EXPECT_EQ(testing::local_failure_of([&] { tts.probe(); }).message(), "本地服务声明的语言能力包含已配置凭据，已拒绝显示。");
}

// A model list that echoes a configured credential is refused as a whole:
// the probe's result is shown to the user.
TEST(LocalOpenAIProvider, ProbeRefusesModelIdsThatEchoACredential) {
  FakeLocalService service;
  service.set_echo(true);
  LocalOpenAIProvider provider(testing::local_config(
      service.url("/v1"), Json{{"api_key", "sk-echo-1"}, {"headers", {{"X-Secret", "hdr-echo-2"}}}}));
  LocalProviderError e = testing::local_failure_of([&] { provider.probe(); });
  EXPECT_EQ(e.code(), LOCAL_RESPONSE_INVALID);
  EXPECT_EQ(e.message(), SECRET_ECHO_MESSAGE);
  // "echo-" occurs in both credentials, so this one search rules out the API key and the header
  // value alike.
  EXPECT_EQ(e.user_detail().find("echo-"), std::string::npos) << e.user_detail();
}

}  // namespace
}  // namespace qvn::local_providers
