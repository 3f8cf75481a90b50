/*
 * Runs LLMTranslator against a scripted chat service and a fake local provider, and checks the
 * replies, the requests that went out, the pauses taken and the console text. Settings go into the
 * environment first, then the translator is built, then replies are queued by model name and used
 * up in order. A request with no queued reply gets the fake's normal answer, the input with "T:"
 * in front, so a test can tell a translated line from one kept as its source. Pauses are read from
 * the shared clock's list, which makes retry timing exact to compare. Most checks are tables whose
 * rows share one fixture, so rows clear the recorded calls and console before they act.
 */
#include "translation/llm.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "local_providers/errors.h"
#include "runtime/cloud_manager.h"
#include "testing/console_capture.h"
#include "testing/fake_chat.h"
#include "testing/fake_local_chat.h"
#include "testing/scoped_env.h"
#include "translation/llm_test_util.h"
#include "translation/output_guards.h"

namespace qvn::translation {
namespace {

using local_providers::LocalProviderError;
using testing::ChatCall;
using testing::chat_closed;
using testing::chat_content;
using testing::chat_slow;
using testing::FakeChatService;
using testing::FakeLocalChatProvider;
using testing::Reply;
using testing::ScopedEnv;
using test::numbered;

// Unset and empty are different states here: with LLM_FALLBACK_MODEL, nullopt brings in
// DEFAULT_FALLBACK_MODEL, while "" means there is no fallback at all. A setting that affects the
// route belongs in this list, or a value from the surrounding environment could change the
// results.
const std::vector<ScopedEnv::Entry> kNoSettings = {
    {"LLM_PROXY_URL", std::nullopt},       {"DEEPGRAM_PROXY_URL", std::nullopt},
    {"LLM_MODEL", std::nullopt},           {"LLM_FALLBACK_MODEL", std::nullopt},
    {"LLM_ECS_PROXY_DOMAIN", std::nullopt}, {"SILICONFLOW_BASE_URL", std::nullopt},
    {"SILICONFLOW_API_KEY", std::nullopt}, {"LLM_PROXY_PLACEHOLDER_KEY", std::nullopt},
};

std::vector<std::string> tagged(const std::vector<std::string>& texts, std::string_view tag = "T:") {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(std::string(tag) + t);
  return out;
}

// Starting from array() keeps an empty input an array, and pushing one by one keeps a single text
// from being read as a plain string.
json::Json array_of(const std::vector<std::string>& texts) {
  json::Json a = json::Json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

// The chat fake, clock, console, cloud manager and options() come from the base fixture; this
// class adds the settings and the ways of building a translator. GoogleTest makes a new fixture
// object for each test, so replies and recorded calls do not carry over between tests, but they do
// between the rows of a table.
class LlmTest : public test::TranslatorFixture {
 protected:
  // The direct route to the fake, primary "m", fallback "fb".
  void direct_settings() {
    // The translator drops the trailing slash before it adds "/chat/completions"; the first row of
    // RouteTable checks this.
    env.set("SILICONFLOW_BASE_URL", chat.url("/v1/"));
    env.set("SILICONFLOW_API_KEY", "sk-test");
    env.set("LLM_MODEL", "m");
    env.set("LLM_FALLBACK_MODEL", "fb");
  }
  // The settings must be in place before construction, because the constructor throws when the
  // model or the key is missing. A test that needs other settings calls direct_settings(), changes
  // them and then builds its own translator.
  std::unique_ptr<LLMTranslator> direct() {
    direct_settings();
    return std::make_unique<LLMTranslator>(options());
  }
  // A fresh direct translator whose first request gets this reply.
  std::unique_ptr<LLMTranslator> scripted(const Reply& first) {
    // The translator is built before the clearing, so that construction output and earlier
    // requests stay out of the call counts and log comparisons that follow.
    auto t = direct();
    chat.clear();
    // One reply is queued, for the first request alone. Later requests get the fake's normal
    // answer, which is what lets a line-by-line fallback succeed after an unusable batch reply.
    chat.script("m", {first});
    console.clear();
    return t;
  }
  // The options keep a bare pointer to the provider, so the provider must outlive the translator.
  // Tests declare the provider first, which makes it the last of the two to be destroyed.
  std::unique_ptr<LLMTranslator> local(FakeLocalChatProvider& provider) {
    auto o = options();
    o.local_provider = &provider;
    return std::make_unique<LLMTranslator>(o);
  }
  // The default model name is neither "m" nor "fb", so a request that went out with the caller's
  // model instead of a candidate would show up in the recorded calls. "model" stands first because
  // tests compare the start of the request body.
  json::Json payload(std::string model = "caller") {
    return json::Json{{"model", model},
                      {"messages", json::Json::array({{{"role", "user"}, {"content", "hi"}}})},
                      {"temperature", 0.3},
                      {"enable_thinking", false}};
  }

  // Being a member, this takes effect before the test body runs, so direct_settings() and the
  // table rows start from unset names.
  ScopedEnv env{kNoSettings};
};

// ---- routes -------------------------------------------------------------

TEST_F(LlmTest, RouteTable) {
  // A row with an error expects construction to throw and ends there. The others compare the chat
  // URL, and those whose URL starts with "@" also send one request to the fake to check path,
  // model and bearer.
  struct Case {
    std::string name;
    std::vector<ScopedEnv::Entry> settings;
    // nullopt gives the row a new CloudManager, so no token is left from the row before. An empty
    // string is a token that was set but holds nothing, which the authenticated route must refuse.
    std::optional<std::string> token;
    LLMTranslator::Options args;
    std::string error;        // construction error, "" when built
    std::string log;          // all construction output
    std::string chat_url;     // "" to skip; "@" prefix: relative to the fake
    std::string bearer = "";  // checked by a real request when chat_url is on the fake
    bool ecs = false;
  };
  const std::string fake = chat.url("");
  // Construction prints the route line first, then the missing model, then the missing key. The
  // last rows join these strings in that order, which also checks that a missing model does not
  // stop the key from being checked.
  const std::string kEcs = "LLM Routing through authenticated ECS proxy\n";
  const std::string kLegacy = "LLM Routing through legacy edge proxy\n";
  const std::string kNoModel = "\u274C Error: LLM_MODEL not found. Translation will fail.\n";
  const std::string kNoKey = "\u274C Error: SILICONFLOW_API_KEY not found and no proxy configured.\n";
  LLMTranslator::Options args_override;
  // The row using these arguments sets a different key, base and model in the environment, so it
  // passes only when all three arguments win over the settings.
  args_override.api_key = "sk-test";
  args_override.base_url = fake + "/v1";
  args_override.model = "arg-model";
  // The rows pin how the URL is built. A legacy proxy gets "/v1/chat/completions" added. An
  // authenticated proxy keeps an address ending in "/proxy/llm" or "/chat/completions" and
  // otherwise gets "/chat/completions", so "/gw" becomes "/gw/chat/completions". Its host must be
  // the configured domain or a subdomain of it: LLM.Example.COM matches example.com in any case,
  // while badexample.com merely ends in the same letters and takes the legacy route.
  const Case cases[] = {
      {"direct from settings, trailing slash dropped",
       {{"SILICONFLOW_BASE_URL", fake + "/v1/"}, {"SILICONFLOW_API_KEY", "sk-test"}, {"LLM_MODEL", "m"}},
       std::nullopt, {}, "", "", "@/v1/chat/completions", "sk-test"},
      {"direct from arguments",
       {{"SILICONFLOW_BASE_URL", "http://unused.invalid"}, {"SILICONFLOW_API_KEY", "other"}, {"LLM_MODEL", "m"}},
       std::nullopt, args_override, "", "", "@/v1/chat/completions", "sk-test"},
      {"direct default base",
       {{"SILICONFLOW_API_KEY", "k"}, {"LLM_MODEL", "m"}},
       std::nullopt, {}, "", "", std::string(DEFAULT_SILICONFLOW_BASE_URL) + "/chat/completions", ""},
      {"legacy proxy with the placeholder key",
       {{"LLM_PROXY_URL", fake + "/"}, {"LLM_PROXY_PLACEHOLDER_KEY", "sk-test"}, {"LLM_MODEL", "m"}},
       std::nullopt, {}, "", kLegacy, "@/v1/chat/completions", "sk-test"},
      {"legacy proxy from the Deepgram setting, API key wins",
       {{"LLM_PROXY_URL", ""}, {"DEEPGRAM_PROXY_URL", fake}, {"SILICONFLOW_API_KEY", "sk-test"},
        {"LLM_PROXY_PLACEHOLDER_KEY", "ph"}, {"LLM_MODEL", "m"}, {"LLM_ECS_PROXY_DOMAIN", "example.com"}},
       std::nullopt, {}, "", kLegacy, "@/v1/chat/completions", "sk-test"},
      {"vendor proxy ending in /proxy/llm/",
       {{"LLM_PROXY_URL", fake + "/proxy/llm/"}, {"LLM_ECS_PROXY_DOMAIN", "127.0.0.1"}, {"LLM_MODEL", "m"}},
       "user-token", {}, "", kEcs, "@/proxy/llm", "user-token", true},
      {"vendor proxy ending in /chat/completions",
       {{"LLM_PROXY_URL", fake + "/chat/completions"}, {"LLM_ECS_PROXY_DOMAIN", "127.0.0.1"},
        {"SILICONFLOW_API_KEY", "ignored"}, {"LLM_MODEL", "m"}},
       "user-token", {}, "", kEcs, "@/chat/completions", "user-token", true},
      {"vendor proxy on a subdomain, any case",
       {{"LLM_PROXY_URL", "https://LLM.Example.COM/gw"}, {"LLM_ECS_PROXY_DOMAIN", "example.com"}, {"LLM_MODEL", "m"}},
       "t", {}, "", kEcs, "https://LLM.Example.COM/gw/chat/completions", "", true},
      {"a look-alike host is not the vendor's",
       {{"LLM_PROXY_URL", "https://badexample.com"}, {"LLM_ECS_PROXY_DOMAIN", "example.com"},
        {"LLM_PROXY_PLACEHOLDER_KEY", "ph"}, {"LLM_MODEL", "m"}},
       "t", {}, "", kLegacy, "https://badexample.com/v1/chat/completions", ""},
      {"vendor proxy without a session token",
       {{"LLM_PROXY_URL", fake + "/proxy/llm"}, {"LLM_ECS_PROXY_DOMAIN", "127.0.0.1"}, {"LLM_MODEL", "m"}},
       "", {}, "Authenticated ECS LLM proxy requires a user session token.", kEcs, ""},
      {"no model", {{"SILICONFLOW_API_KEY", "k"}}, std::nullopt, {}, "LLM Configuration incomplete.", kNoModel, ""},
      {"no key", {{"LLM_MODEL", "m"}}, std::nullopt, {}, "LLM Configuration incomplete.", kNoKey, ""},
      {"neither", {}, std::nullopt, {}, "LLM Configuration incomplete.", kNoModel + kNoKey, ""},
      {"legacy proxy without any key",
       {{"LLM_PROXY_URL", fake}, {"LLM_MODEL", "m"}},
       std::nullopt, {}, "LLM Configuration incomplete.", kLegacy + kNoKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's settings lie over the unset ones for one pass of the loop, so a name the row does
    // not list stays unset.
    ScopedEnv scoped(c.settings);
    if (c.token) cloud.set_token(*c.token); else cloud = runtime::CloudManager("http://127.0.0.1:9");
    console.clear();
    chat.clear();
    LLMTranslator::Options o = c.args;
    // The options come from the row and not from options(), so the shared cloud manager and the
    // clock have to be put in by hand.
    o.cloud = &cloud;
    o.clock = &clock;
    if (!c.error.empty()) {
      try {
        LLMTranslator t(o);
        // ADD_FAILURE records the failure and goes on. Without it a constructor that wrongly
        // succeeds would skip the catch block, and the missing error would go unnoticed.
        ADD_FAILURE() << "built";
      } catch (const TranslatorConfigError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
      EXPECT_EQ(console.out(), c.log);
      continue;
    }
    LLMTranslator t(o);
    // Compared before any request is sent, so this text is what construction alone printed.
    EXPECT_EQ(console.out(), c.log);
    EXPECT_EQ(t._use_ecs_proxy(), c.ecs);
    // The authenticated route is given a longer read limit, 150 seconds against 90 for the direct
    // and legacy routes.
    EXPECT_EQ(t.pass_timeout().read_seconds, c.ecs ? 150 : 90);
    const bool on_fake = c.chat_url.starts_with("@");
    // "@/proxy/llm" stands for the fake's base address followed by "/proxy/llm"; other values are
    // compared as they are, and the next line leaves the row before anything is sent to those
    // hosts.
    EXPECT_EQ(t._chat_url(), on_fake ? fake + c.chat_url.substr(1) : c.chat_url);
    if (!on_fake) continue;
    // With one attempt allowed, a refused bearer makes the call throw out of the test, so the
    // row's credential has to be the one the translator chose.
    chat.set_credential(c.bearer);
    t._post_with_model_fallback(t._chat_url(), payload(), {2, 5}, 1, "Route");
    ASSERT_EQ(chat.call_count(), 1u);
    EXPECT_EQ(chat.calls()[0].path, c.chat_url.substr(1));
    EXPECT_EQ(chat.calls()[0].model, c.args.model.empty() ? "m" : c.args.model);
  }
}

TEST_F(LlmTest, FallbackModelSettingAndCandidates) {
  direct_settings();
  struct Case {
    std::optional<std::string> fallback;
    std::vector<std::string> candidates;
  };
  // The candidates are the primary followed by the fallback, and the fallback is left out when it
  // is empty or the same as the primary. That way a failing model is not tried for a second round
  // under the same name.
  const Case cases[] = {
      {std::nullopt, {"m", std::string(DEFAULT_FALLBACK_MODEL)}},
      {"", {"m"}},
      {"m", {"m"}},
      {"other", {"m", "other"}},
  };
  for (const auto& c : cases) {
    env.set("LLM_FALLBACK_MODEL", c.fallback);
    EXPECT_EQ(LLMTranslator(options())._model_candidates(), c.candidates);
  }
  // nullopt stands for an attempt that got no HTTP status, such as a closed connection. Among
  // statuses, 429 and the 5xx range are worth another try; the loops below test both edges, 499
  // refused and 599 accepted.
  EXPECT_TRUE(LLMTranslator::_is_retryable_response(std::nullopt));
  for (long s : {429L, 500L, 503L, 599L}) EXPECT_TRUE(LLMTranslator::_is_retryable_response(s)) << s;
  for (long s : {200L, 400L, 401L, 403L, 404L, 499L}) EXPECT_FALSE(LLMTranslator::_is_retryable_response(s)) << s;
}

// ---- transport ----------------------------------------------------------

TEST_F(LlmTest, RetryAndFallbackTable) {
  const Reply e503 = Reply::text("busy", 503);
  const Reply e429 = Reply::text("slow down", 429);
  const Reply ok = chat_content("fine");
  struct Case {
    std::string name;
    std::string fallback;
    std::vector<Reply> primary, secondary;
    std::vector<std::string> models;  // the calls, in order
    std::vector<double> sleeps;
    std::string error;  // "" when the call succeeds
    std::string log;
    // This is the number of attempts for one model, the first included: 3 means three calls to the
    // primary and then up to three to the fallback.
    int retries = 3;
  };
  const std::string long_body(300, 'x');
  // The pause grows with the attempt, 1.5 then 3.0, and none follows a model's last attempt. In
  // the first row three failures of "m" give 1.5 and 3.0, "fb" starts at once, and its own
  // failures give 1.5 and 3.0 again. The last failure decides what comes next: 503, 503, 429 moves
  // on to the fallback, while a 404 after a 503 ends the call without it.
  const Case cases[] = {
      {"503 on every attempt of both models", "fb", {e503, e503, e503}, {e503, e503, e503},
       {"m", "m", "m", "fb", "fb", "fb"}, {1.5, 3.0, 1.5, 3.0},
       "Ctx request failed after model fallback: HTTP 503: busy",
       "[Ctx] Falling back to model: fb\n"},
      {"429 last, then the fallback answers", "fb", {e503, e503, e429}, {ok},
       {"m", "m", "m", "fb"}, {1.5, 3.0}, "",
       "[Ctx] Falling back to model: fb\n[Ctx] Fallback model succeeded: fb\n"},
      {"400 stops at once", "fb", {Reply::text("bad request", 400)}, {}, {"m"}, {},
       "Ctx request failed after model fallback: HTTP 400: bad request", ""},
      {"401 stops at once", "fb", {Reply::text("no", 401)}, {}, {"m"}, {},
       "Ctx request failed after model fallback: HTTP 401: no", ""},
      {"404 after a 503 stops without fallback", "fb", {e503, Reply::text("gone", 404)}, {},
       {"m", "m"}, {1.5}, "Ctx request failed after model fallback: HTTP 404: gone", ""},
      {"200 at once", "fb", {ok}, {}, {"m"}, {}, "", ""},
      {"fallback equal to the primary", "m", {e503, e503, e503}, {}, {"m", "m", "m"}, {1.5, 3.0},
       "Ctx request failed after model fallback: HTTP 503: busy", ""},
      {"closed connections, then the fallback", "fb", {chat_closed(), chat_closed(), chat_closed()}, {ok},
       {"m", "m", "m", "fb"}, {1.5, 3.0}, "",
       "[Ctx] Falling back to model: fb\n[Ctx] Fallback model succeeded: fb\n"},
      {"error body cut to 200 characters", "", {Reply::text(long_body, 500)}, {}, {"m"}, {},
       "Ctx request failed after model fallback: HTTP 500: " + std::string(200, 'x'), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    direct_settings();
    env.set("LLM_FALLBACK_MODEL", c.fallback);
    LLMTranslator t(options());
    chat.clear();
    chat.script("m", c.primary);
    chat.script("fb", c.secondary);
    // A request beyond the scripted ones gets a 500 instead of the fake's normal answer, so one
    // attempt too many cannot pass as a success.
    chat.set_responder([](const ChatCall&) { return Reply::text("unscripted", 500); });
    clock.slept.clear();
    console.clear();
    const json::Json p = payload();
    try {
      const ChatResponse r = t._post_with_model_fallback(t._chat_url(), p, {2, 5}, c.retries, "Ctx");
      // Reached when the call returned, so a row that expects an error fails here. The catch block
      // covers the opposite case: a row that should succeed has an empty error, which no thrown
      // message equals.
      EXPECT_TRUE(c.error.empty()) << "succeeded";
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.json().find("choices")->items()[0].find("message")->find("content")->str(), "fine");
    } catch (const ChatRequestError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    std::vector<std::string> models;
    for (const auto& call : chat.calls()) models.push_back(call.model);
    EXPECT_EQ(models, c.models);
    EXPECT_EQ(clock.slept, c.sleeps);
    EXPECT_EQ(console.out(), c.log);
    // The candidate's name must not end up in the caller's payload, since the same payload is used
    // for both models and may be used again by the caller.
    EXPECT_EQ(p["model"], "caller");
    for (const auto& call : chat.calls()) {
      // The 12 is the length of the text around the name: 11 characters up to and including the
      // opening quote, and one closing quote. For "fb" the first 14 characters are compared, which
      // proves that "model" is the first key sent.
      EXPECT_EQ(call.body.substr(0, call.model.size() + 12), "{\"model\": \"" + call.model + "\"");
    }
  }
}

// A translator keeps its connection while requests succeed and drops it after a transport error.
// The eight calls are two good ones, four time-outs (two attempts each for "m" and "fb") and two
// good ones again.
TEST_F(LlmTest, OneConnectionPerTranslatorAndANewOneAfterATransportError) {
  auto t = direct();
  chat.script("m", {chat_content("a"), chat_content("b"), chat_slow(0.6, "late"), chat_slow(0.6, "late"),
                    chat_content("c"), chat_content("d")});
  chat.script("fb", {chat_slow(0.6, "late"), chat_slow(0.6, "late")});
  const json::Json p = payload();
  t->_post_with_model_fallback(t->_chat_url(), p, {2, 5}, 2, "Ctx");
  t->_post_with_model_fallback(t->_chat_url(), p, {2, 5}, 2, "Ctx");
  try {
    // The 0.1 limit is shorter than the 0.6 the slow replies take, so both attempts of both models
    // time out. The other calls allow 5 and so get their replies.
    t->_post_with_model_fallback(t->_chat_url(), p, {2, 0.1}, 2, "Ctx");
    ADD_FAILURE() << "no time-out";
  } catch (const ChatRequestError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  t->_post_with_model_fallback(t->_chat_url(), p, {2, 5}, 2, "Ctx");
  t->_post_with_model_fallback(t->_chat_url(), p, {2, 5}, 2, "Ctx");
  const auto calls = chat.calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].connection, calls[1].connection);
  std::set<int> timed_out;
  // Calls 2 to 5 are the time-outs. The first of them still runs on the connection of call 0, and
  // the next three each open a new one, which gives four different numbers.
  for (int i = 2; i < 6; ++i) timed_out.insert(calls[i].connection);
  EXPECT_EQ(timed_out.size(), 4u) << "a new connection after each time-out";
  EXPECT_EQ(timed_out.count(calls[0].connection), 1u);
  // Call 6 must not return to a connection that timed out, where the late reply to an older
  // request could still arrive. Call 7 then shares the connection of call 6.
  EXPECT_EQ(timed_out.count(calls[6].connection), 0u);
  EXPECT_EQ(calls[6].connection, calls[7].connection);
  EXPECT_EQ(clock.slept, (std::vector<double>{1.5, 1.5}));
}

// The second call finds its kept connection closed and must not resend on a new one without
// counting it. The closed try uses up an attempt and earns the usual 1.5 pause; "b" then arrives
// on a new connection, three calls in all.
TEST_F(LlmTest, AKeptConnectionClosedWithoutAReplyIsOneFailedAttempt) {
  auto t = direct();
  chat.script("m", {chat_content("a"), chat_closed(), chat_content("b")});
  const json::Json p = payload();
  t->_post_with_model_fallback(t->_chat_url(), p, {2, 5}, 3, "Ctx");
  const ChatResponse r = t->_post_with_model_fallback(t->_chat_url(), p, {2, 5}, 3, "Ctx");
  EXPECT_EQ(r.json().find("choices")->items()[0].find("message")->find("content")->str(), "b");
  const auto calls = chat.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].connection, calls[0].connection);
  EXPECT_NE(calls[2].connection, calls[1].connection);
  EXPECT_EQ(clock.slept, (std::vector<double>{1.5})) << "the closed attempt is paused after like any other";
}

TEST_F(LlmTest, SessionAfterATransportErrorCarriesTheCurrentToken) {
  env.set("LLM_PROXY_URL", chat.url("/proxy/llm"));
  env.set("LLM_ECS_PROXY_DOMAIN", "127.0.0.1");
  env.set("LLM_MODEL", "m");
  // With no fallback model the two attempts below are all there is, which gives exactly two
  // requests to compare.
  env.set("LLM_FALLBACK_MODEL", "");
  cloud.set_token("old");
  LLMTranslator t(options());
  chat.set_credential("old");
  chat.script("m", {chat_closed()});
  // The token changes after the translator was built. The first request still carries "old"; the
  // closed connection makes the translator set up its session again, and that one reads the token
  // anew. The fake goes on expecting "old", so the second request is refused and the call throws.
  cloud.set_token("new");
  EXPECT_THROW(t._post_with_model_fallback(t._chat_url(), payload(), {2, 5}, 2, "Ctx"), ChatRequestError);
  const auto requests = chat.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer new");
}

// ---- direct batch translation ------------------------------------------

TEST_F(LlmTest, BatchesOfTenInOrder) {
  auto t = direct();
  const auto texts = numbered(25);
  EXPECT_EQ(t->translate_batch(texts, "German"), tagged(texts));
  const auto calls = chat.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::size_t> sizes = {10, 10, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::batch_input(calls[i])->size(), sizes[i]);
    EXPECT_EQ(calls[i].payload["temperature"], 0.3);
    EXPECT_EQ(calls[i].payload["enable_thinking"], false);
    EXPECT_EQ(calls[i].message("system"), std::string(prompt_preset("fast").system) + std::string(COMPLETE_MEANING_RULE));
    EXPECT_EQ(calls[i].connection, calls[0].connection);
  }
  EXPECT_EQ(calls[2].message("user"),
            R"(Translate to German. Return a JSON array only.

["line 20", "line 21", "line 22", "line 23", "line 24"])");
  EXPECT_EQ(calls[0].body.substr(0, 50), R"({"model": "m", "messages": [{"role": "system", "co)");
  chat.clear();
  // An empty input returns at once: no request may be spent on it.
  EXPECT_TRUE(t->translate_batch({}, "German").empty());
  EXPECT_EQ(chat.call_count(), 0u);
}

TEST_F(LlmTest, PromptStylesAndPlaceholdersInSubtitles) {
  auto t = direct();
  // The first subtitle contains the template's own placeholders and must reach the model
  // unchanged. The second has quotes, a backslash and a line break, which JSON must escape, next
  // to accented and Chinese characters, which are sent as they are.
  const std::vector<std::string> texts = {"{lang} {input}", "Caf\u00e9 \u201cquoted\u201d \"q\" \\ \n\u4f60\u597d"};
  struct Case {
    std::string style;
    std::string row;
  };
  // The second name is the preset whose text is expected: an unknown style and an empty one both
  // use "fast".
  for (const Case& c : {Case{"fast", "fast"}, Case{"standard", "standard"}, Case{"professional", "professional"},
                        Case{"formal", "fast"}, Case{"", "fast"}}) {
    chat.clear();
    t->translate_batch(texts, "Japanese", c.style);
    const ChatCall call = chat.calls().at(0);
    const PromptPreset& row = prompt_preset(c.row);
    EXPECT_EQ(call.message("system"),
              text::replace_all(row.system, "{lang}", "Japanese") + std::string(COMPLETE_MEANING_RULE));
    const std::string input =
        "[\"{lang} {input}\", \"Caf\u00e9 \u201cquoted\u201d \\\"q\\\" \\\\ \\n\u4f60\u597d\"]";
    // {lang} is filled in before {input}. The other way round, the "{lang}" inside the first
    // subtitle would be turned into "Japanese".
    EXPECT_EQ(call.message("user"), text::replace_all(text::replace_all(row.user_tmpl, "{lang}", "Japanese"),
                                                      "{input}", input))
        << c.style;
  }
}

TEST_F(LlmTest, BudgetsMarkTightItemsAndReachTheFallback) {
  auto t = direct();
  // "abcd" is 4 units, "😀😀" 4 (two surrogate pairs).
  const std::vector<std::string> texts = {"abcd", "abcd", "abcd", "\U0001F600\U0001F600", ""};
  // An item is tight when its text is longer than its budget, and 0 sets no limit. So 4 units
  // against 4 is not tight, 4 against 3 is, and 4 against 0 is not. Using budgets also turns the
  // plain strings into objects with "src".
  const std::vector<std::int64_t> budgets = {4, 3, 0, 3, 5};
  t->translate_batch(texts, "French", "fast", budgets);
  ChatCall call = chat.calls().at(0);
  EXPECT_EQ(testing::batch_input(call)->dump(),
            R"([{"src":"abcd"},{"src":"abcd","tight":true},{"src":"abcd"},{"src":"😀😀","tight":true},{"src":""}])");
  EXPECT_TRUE(call.message("system").ends_with(BUDGET_RULE));

  // One budget too many: ignored throughout, also by the fallback.
  chat.clear();
  // One element for two lines cannot be mapped, which forces the line-by-line fallback: calls[0]
  // is the batch, calls[1] and calls[2] are its two lines.
  chat.script("m", {chat_content("[\"only one\"]")});
  t->translate_batch({"a b", "c d"}, "French", "fast", {1, 1, 1});
  auto calls = chat.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].message("system").ends_with(COMPLETE_MEANING_RULE));
  EXPECT_EQ(testing::batch_input(calls[0])->dump(), R"(["a b","c d"])");
  for (int i : {1, 2}) EXPECT_TRUE(calls[i].message("user").ends_with(text::strip(COMPLETE_MEANING_RULE)));

  // With budgets in use, the fallback asks for short wording for every
  // budget other than 0.
  chat.clear();
  chat.script("m", {chat_content("[\"one\"]")});
  // 50 is far above the 3 units of "c d", so its length alone would not make it tight. The
  // single-line request for it asks for short wording all the same.
  t->translate_batch({"a b", "c d"}, "French", "fast", {0, 50});
  calls = chat.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].message("user").ends_with(text::strip(COMPLETE_MEANING_RULE)));
  EXPECT_NE(calls[2].message("user").find("very little time on screen"), std::string::npos);
}

TEST_F(LlmTest, CloudRepliesTable) {
  // The first line holds a number, and a translation has to keep it. This is why the accepted
  // replies say "x 3", and why "Achetez 4 pommes" is dropped in favour of the source.
  const std::vector<std::string> texts = {"Buy 3 apples", "Hello there"};
  const std::vector<std::string> echoed = tagged(texts);
  struct Case {
    std::string name;
    Reply reply;
    std::vector<std::string> result;
    std::size_t calls;
    std::string log_part;  // "" when nothing must be logged
  };
  // Two kinds of trouble are told apart. A reply that gives no array of the right length costs
  // three calls, the batch and one for each line. A bad element inside a good array costs nothing
  // more: its source line is kept and the other element is used. In the second row the reasoning
  // contains "[x]", so it must be removed before the text is cut from the first "[" to the last
  // "]".
  const Case cases[] = {
      {"fenced array", chat_content("```json\n[\"x 3\", \"y\"]\n```"), {"x 3", "y"}, 1, ""},
      {"think block first", chat_content("<think>hmm [x]</think>[\"x 3\", \"y\"]"), {"x 3", "y"}, 1, ""},
      {"Python-style list", chat_content("['x 3', 'y',]"), {"x 3", "y"}, 1, ""},
      {"array wrapped in an object", chat_content("{\"translations\": [\"x 3\", \"y\"]}"), {"x 3", "y"}, 1, ""},
      {"object without array", chat_content("{\"a\": 1}"), echoed, 3,
       "[BatchTranslation] Parse failed, falling back line-by-line: Batch translation parse failed: {\"a\": 1}"},
      {"one element short", chat_content("[\"a\"]"), echoed, 3,
       "Batch translation length mismatch. Expected 2, got 1; positional mapping is ambiguous."},
      {"200 that is no JSON", Reply::text("<html>gateway</html>"), echoed, 3, "Parse failed, falling back"},
      {"no choices", Reply::json(json::Json{{"error", "x"}}), echoed, 3,
       "Batch translation gateway route failure: expected LLM choices but got {\"error\": \"x\"}"},
      {"empty choices", Reply::json(json::Json{{"choices", json::Json::array()}}), echoed, 3,
       "expected LLM choices but got {\"choices\": []}"},
      {"content not text", chat_content(json::Json::array({"a", "b"})), echoed, 3, "Parse failed"},
      {"a changed number keeps the source", chat_content("[\"Achetez 4 pommes\", \"Salut\"]"),
       {"Buy 3 apples", "Salut"}, 1, "[BatchTranslation]"},
      {"an empty element keeps the source", chat_content("[\"\", \"Salut\"]"), {"Buy 3 apples", "Salut"}, 1,
       "[BatchTranslation]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = scripted(c.reply);
    EXPECT_EQ(t->translate_batch(texts, "French"), c.result);
    EXPECT_EQ(chat.call_count(), c.calls);
    // A row without a log text demands silence, so an unexpected message fails it.
    if (c.log_part.empty()) {
      EXPECT_EQ(console.out(), "");
    } else {
      EXPECT_NE(console.out().find(c.log_part), std::string::npos) << console.out();
    }
  }
}

TEST_F(LlmTest, NineElementsForTenLinesFallsBackLineByLine) {
  auto t = direct();
  const auto texts = numbered(10);
  std::vector<std::string> nine(texts.begin(), texts.begin() + 9);
  chat.script("m", {chat_content(json::dumps(array_of(tagged(nine))))});
  EXPECT_EQ(t->translate_batch(texts, "French"), tagged(texts));
  // One batch request and ten single ones. The nine good elements are not used, because nothing
  // tells which line is missing.
  EXPECT_EQ(chat.call_count(), 11u);
  for (const auto& call : chat.calls()) EXPECT_EQ(call.connection, chat.calls()[0].connection);
}

TEST_F(LlmTest, FallbackKeepsAFailedLineAndAFailedBatchEndsTheCall) {
  direct_settings();
  // Without a fallback model the refused line and the failing batch have nowhere else to go, so
  // the errors come from "m" alone.
  env.set("LLM_FALLBACK_MODEL", "");
  auto t = std::make_unique<LLMTranslator>(options());
  // The batch reply is unusable; the second line's request is refused.
  chat.script("m", {chat_content("nope"), chat_content("A"), Reply::text("bad", 400), chat_content("C")});
  console.clear();
  EXPECT_EQ(t->translate_batch({"a", "b", "c"}, "French"), (std::vector<std::string>{"A", "b", "C"}));
  const std::string out = console.out();
  EXPECT_NE(out.find("[ExternalTranslation] Failed: ExternalTranslation request failed after model fallback: HTTP 400: bad\n"
                     "[BatchTranslation] Single-line fallback failed, keeping original: "),
            std::string::npos)
      << out;

  // A batch request that fails after its attempts ends the whole call.
  chat.clear();
  auto texts = numbered(11);
  const std::vector<std::string> first(texts.begin(), texts.begin() + 10);
  chat.script("m", {chat_content(json::dumps(array_of(first))), Reply::text("down", 503),
                    Reply::text("down", 503), Reply::text("down", 503)});
  try {
    t->translate_batch(texts, "French");
    ADD_FAILURE() << "no error";
  } catch (const ChatRequestError& e) {
    EXPECT_STREQ(e.what(), "BatchTranslation request failed after model fallback: HTTP 503: down");
  }
}

// ---- single texts -------------------------------------------------------

TEST_F(LlmTest, SingleTextRequests) {
  auto t = direct();
  struct Case {
    std::optional<std::int64_t> max_chars;
    bool short_ending;
  };
  // No value and 0 both mean no limit. Any other number adds the request for short wording, even
  // -1, so the test is "not 0" and not "above 0".
  for (const Case& c : {Case{std::nullopt, false}, Case{0, false}, Case{12, true}, Case{-1, true}}) {
    chat.clear();
    EXPECT_EQ(t->translate("Hi {input}\nthere", "Korean", c.max_chars), "T:Hi {input}\nthere");
    const ChatCall call = chat.calls().at(0);
    EXPECT_EQ(call.message("system"), "You are a professional translator.");
    const std::string head =
        "Translate the following text into Korean. Output ONLY the translated text. Do not output the original "
        "text. Do not explain context. Do not provide citations or references. DO NOT output any reasoning or "
        "chain of thought.\n\nText: Hi {input}\nthere\n\n";
    // The comparison covers the prompt up to the text itself, which also shows that "{input}"
    // inside the subtitle is left alone.
    EXPECT_EQ(call.message("user").substr(0, head.size()), head);
    EXPECT_EQ(call.message("user").substr(head.size()).starts_with("This subtitle has very little time"),
              c.short_ending);
    EXPECT_EQ(call.payload["temperature"], 0.7);
  }
  chat.clear();
  // The order of cleaning matters: once the reasoning block is gone and the ends are trimmed, the
  // quotes stand at both ends and can be removed as a pair.
  chat.script("m", {chat_content("  <think>x</think> \"Bonjour\" ")});
  EXPECT_EQ(t->translate("Hello"), "Bonjour");

  chat.clear();
  chat.script("m", {Reply::json(json::Json{{"choices", json::Json::array()}})});
  console.clear();
  // A single text has no source line to fall back on at this level, so empty choices are logged
  // and thrown. The line-by-line fallback of a batch is what catches such errors and keeps the
  // original.
  EXPECT_THROW(t->translate("Hello"), std::runtime_error);
  EXPECT_EQ(console.out(), "[ExternalTranslation] Failed: Invalid API Response: {\"choices\": []}\n");
}

// ---- the brief ----------------------------------------------------------

TEST_F(LlmTest, BriefInputJoinedAndCapped) {
  auto t = direct();
  chat.set_responder([](const ChatCall&) { return chat_content("  brief  "); });
  // Missing, empty and blank lines are all left out. When nothing remains, the brief is empty and
  // no request is sent.
  EXPECT_EQ(t->summarize_for_polish(std::vector<std::optional<std::string>>{std::nullopt, "", "  \n"}), "");
  EXPECT_EQ(chat.call_count(), 0u);

  // Blank entries are dropped, but the kept ones are not trimmed: " a " and "b" are joined as " a
  // ", a line break and "b". The reply, by contrast, is trimmed.
  EXPECT_EQ(t->summarize_for_polish(std::vector<std::optional<std::string>>{" a ", "\t", std::nullopt, "b"}, "Thai"),
            "brief");
  ChatCall call = chat.calls().at(0);
  EXPECT_EQ(call.message("user"), "Source subtitles:\n a \nb");
  const std::string system = call.message("system");
  EXPECT_NE(system.find("proper nouns as 'source -> preferred Thai translation', one per line \u2014 use natural, "
                        "idiomatic Thai equivalents, never"),
            std::string::npos);
  EXPECT_EQ(call.payload["temperature"], 0.3);

  const std::string astral = "\U0001F600";
  struct Case {
    std::string joined;
    std::string sent;
  };
  std::string big;
  // This makes 6001 code points, one over the limit: 3000 emoji and 3001 times "x". The emoji take
  // four bytes each, so a limit counted in bytes would cut elsewhere.
  for (int i = 0; i < 6001; ++i) big += i < 3000 ? astral : "x";
  std::string big_sent;
  for (int i = 0; i < 3000; ++i) big_sent += astral;
  // Over the limit, the first 3000 and the last 3000 code points are kept with a marker between
  // them, so one "x" is lost. Exactly 6000, as in the first row below, goes out whole.
  big_sent += "\n...\n" + std::string(2999, 'x') + "x";
  const Case cases[] = {
      {std::string(6000, 'y'), std::string(6000, 'y')},
      {big, big_sent},
  };
  for (const auto& c : cases) {
    chat.clear();
    t->summarize_for_polish(std::vector<std::string>{c.joined});
    EXPECT_EQ(chat.calls().at(0).message("user"), "Source subtitles:\n" + c.sent);
  }
}

TEST_F(LlmTest, BriefRepliesTable) {
  // The emoji is code point number 2000, the last one that is kept. It must survive whole while
  // "tail" is cut off.
  const std::string long_brief = std::string(1999, 'b') + "\U0001F600" + "tail";
  struct Case {
    std::string name;
    Reply reply;
    std::string brief;
    std::string log;
  };
  // A failed brief does not stop the work: the result is empty and the reason is logged. Empty
  // choices give an empty brief without any message.
  const Case cases[] = {
      {"trimmed and cleaned", chat_content("  <think>plan</think>Synopsis: x  "), "Synopsis: x", ""},
      {"cut at 2000 code points", chat_content(long_brief), std::string(1999, 'b') + "\U0001F600", ""},
      {"empty choices", Reply::json(json::Json{{"choices", json::Json::array()}}), "", ""},
      {"no JSON", Reply::text("oops"), "", "[ContextSummary] Failed, polishing without background: "},
      {"content not text", chat_content(7), "", "[ContextSummary] Failed, polishing without background: "},
      {"request fails", Reply::text("nope", 401), "",
       "[ContextSummary] Failed, polishing without background: ContextSummary request failed after model "
       "fallback: HTTP 401: nope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = scripted(c.reply);
    EXPECT_EQ(t->summarize_for_polish(std::vector<std::string>{"a", "b"}), c.brief);
    EXPECT_EQ(console.out().substr(0, c.log.size()), c.log);
    // The prefix comparison above holds for any output when the expected text is empty, so silence
    // has to be checked on its own.
    if (c.log.empty()) {
      EXPECT_EQ(console.out(), "");
    }
  }
}

// ---- local mode ---------------------------------------------------------

TEST_F(LlmTest, LocalModeGoesThroughTheProviderOnly) {
  FakeLocalChatProvider provider;
  auto t = local(provider);
  EXPECT_TRUE(t->_local_mode());
  EXPECT_EQ(t->model_name(), "local-model");
  EXPECT_EQ(t->base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(t->_local_provider_secrets(), (local_providers::Secrets{"sk-local-SECRET-1", "cookie-SECRET-2"}));
  EXPECT_EQ(console.out(), "");

  const json::Json p = payload();
  // In local mode the address, the time limits and the attempt count have no effect: even 0
  // attempts lead to one provider call. The body stays empty, and the provider sees its own model
  // name while the caller's payload keeps its model.
  const ChatResponse r = t->_post_with_model_fallback("http://unused.invalid", p, {0, 0}, 0, "Ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(provider.payloads.at(0)["model"], "local-model");
  EXPECT_EQ(p["model"], "caller");

  const auto texts = numbered(12);
  EXPECT_EQ(t->translate_batch(texts, "French"), tagged(texts));
  EXPECT_EQ(t->summarize_for_polish(texts), "brief");
  // One direct post, two batches for the twelve lines and one brief make four.
  EXPECT_EQ(provider.payloads.size(), 4u);

  // The first provider failure reaches the caller unchanged.
  provider.enqueue_error(std::make_exception_ptr(LocalProviderError("LOCAL_TIMEOUT", "超时")));
  try {
    t->translate_batch(texts, "French");
    ADD_FAILURE() << "no error";
  } catch (const LocalProviderError& e) {
    EXPECT_EQ(e.code(), "LOCAL_TIMEOUT");
  }
  provider.enqueue_error(std::make_exception_ptr(LocalProviderError("LOCAL_BUSY", "忙")));
  // Unlike a cloud failure, which ends in an empty brief, a provider error is passed on to the
  // caller.
  EXPECT_THROW(t->summarize_for_polish(texts), LocalProviderError);
  // Two more than before: the failed batch call stopped at its first batch without a retry, and
  // the brief made one request.
  EXPECT_EQ(provider.payloads.size(), 6u);
  EXPECT_EQ(console.out(), "");

  t->cleanup();
  EXPECT_EQ(provider.closes, 1);
  EXPECT_EQ(console.out(), "LLM cleanup complete.\n");
}

TEST_F(LlmTest, LocalModeRefusesUnusableReplies) {
  // This is one of the values the provider reports as secret. The first row has the model repeat
  // it and expects the detail shown to the user to have it replaced.
  const std::string kSecret = "sk-local-SECRET-1";
  struct Case {
    std::string name;
    json::Json reply;  // the decoded reply
    std::string message;
    std::string detail;
  };
  auto content = testing::chat_reply_json;
  // The same kinds of reply that cloud mode repairs line by line or by keeping the source are
  // errors here, and the detail carries the offending text where there is one.
  const Case cases[] = {
      {"no array", content("{\"note\": \"" + kSecret + "\"}"), "本地语言模型没有返回 JSON 字符串数组。",
       "{\"note\": \"[REDACTED]\"}"},
      {"one short", content("[\"x\"]"), "本地语言模型返回的翻译数量与输入不一致。", "[\"x\"]"},
      {"empty element", content("[\"\", \"y\"]"), std::string(EMPTY_TRANSLATION), ""},
      {"non-text element", content("[1, \"y\"]"), std::string(NON_TEXT_TRANSLATION), "1"},
      {"empty choices", json::Json{{"choices", json::Json::array()}},
       "Batch translation gateway route failure: expected LLM choices but got {\"choices\": []}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLocalChatProvider provider;
    auto t = local(provider);
    provider.enqueue(c.reply);
    try {
      t->translate_batch({"a", "b"}, "French");
      ADD_FAILURE() << "no error";
    } catch (const LocalProviderError& e) {
      EXPECT_EQ(e.code(), "LOCAL_RESPONSE_INVALID");
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.user_detail(), c.detail);
    } catch (const std::exception& e) {
      // An error of any other type has no code or detail, so its message alone is compared.
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(provider.payloads.size(), 1u) << "no line-by-line fallback";
  }
  // In local mode a changed number is accepted; an empty single reply is refused.
  FakeLocalChatProvider provider;
  auto t = local(provider);
  // The same reply in cloud mode would be dropped for its changed number and the source kept.
  provider.enqueue_content("[\"Achetez 4 pommes\"]");
  EXPECT_EQ(t->translate_batch({"Buy 3 apples"}, "French"), (std::vector<std::string>{"Achetez 4 pommes"}));
  // White space alone is trimmed to nothing, which counts as an empty translation.
  provider.enqueue_content("  ");
  try {
    t->translate("Hi");
    ADD_FAILURE() << "no error";
  } catch (const LocalProviderError& e) {
    EXPECT_EQ(e.message(), EMPTY_TRANSLATION);
  }
}

// No request has been made at this point, so cleanup also has to work on a translator that was
// built and not used.
TEST_F(LlmTest, CleanupClosesTheSession) {
  auto t = direct();
  t->cleanup();
  EXPECT_EQ(console.out(), "LLM cleanup complete.\n");
}

}  // namespace
}  // namespace qvn::translation
