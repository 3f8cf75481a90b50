/*
 * Runs LocalHttpClient against local servers and checks both what reaches the service and what
 * comes back to the caller. Most tests queue a reply on a FakeLocalService, make one call and
 * compare the resulting LocalProviderError or answer; raw TCP servers stand in where the reply has
 * to be broken or missing. Request counts are checked beside the errors, because a hidden retry or
 * a followed redirect would otherwise go unnoticed. Size limits are tested at the exact bound and
 * one byte above it. The later tests cover headers, URL building and reuse of the connection.
 */
#include "local_providers/http_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "local_providers/clone_speech.h"
#include "local_providers/openai_compatible.h"
#include "local_providers/transcription.h"
#include "testing/fake_http.h"
#include "testing/fake_local_service.h"
#include "testing/raw_tcp.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::local_providers {
namespace {

using json::Json;
using testing::FakeLocalService;
using testing::LocalRoute;
using testing::Reply;


LocalRequest get(const std::string& url) {
  LocalRequest r;
  r.url = url;
  return r;
}

// Without a body argument it sends an empty JSON object, which is enough where only the status or
// the headers matter.
LocalRequest post_json(const std::string& url, Json body = Json::object()) {
  LocalRequest r;
  r.method = "POST";
  r.url = url;
  r.json_body = std::move(body);
  return r;
}

TEST(LocalHttpClient, NoProxyFromTheEnvironmentReachesTheService) {
  FakeLocalService service;
  testing::CountingProxy proxy;
  // Both spellings are set because HTTP libraries differ in which they read. The NO_PROXY pair is
  // given no value, so an exemption for local addresses in the surrounding environment cannot make
  // the test pass by accident.
  testing::ScopedEnv env({{"HTTP_PROXY", proxy.url()},
                          {"HTTPS_PROXY", proxy.url()},
                          {"ALL_PROXY", proxy.url()},
                          {"http_proxy", proxy.url()},
                          {"https_proxy", proxy.url()},
                          {"all_proxy", proxy.url()},
                          {"NO_PROXY", std::nullopt},
                          {"no_proxy", std::nullopt}});
  LocalHttpClient client(testing::local_config(service.url("/v1")));
  Json models = client.request_json(get(client.config().base_url() + "/models"));
  EXPECT_EQ(models["data"][0]["id"], "local-model");
  client.request_json(post_json(client.endpoint("chat/completions"),
                                Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "x"}}})}}));
  // The two counts belong together: zero at the proxy proves something only because both requests
  // did arrive at the service.
  EXPECT_EQ(proxy.count(), 0u);
  EXPECT_EQ(service.request_count(), 2u);
}

TEST(LocalHttpClient, RedirectIsRefusedAndItsTargetNeverAsked) {
  FakeLocalService service;
  Reply redirect = service.redirect(302);
  // The body repeats the configured key, so the first pass also shows that the detail of a refused
  // redirect is redacted.
  redirect.body = "moved, key sk-local-1";
  service.enqueue(LocalRoute::Models, redirect);
  service.enqueue(LocalRoute::Models, service.redirect(307));
  LocalHttpClient client(testing::local_config(service.url("/v1"), Json{{"api_key", "sk-local-1"}}));
  // The replies are used up in the order they were queued: 302 first, then 307.
  for (int status : {302, 307}) {
    LocalProviderError e = testing::local_failure_of([&] { client.request(get(service.url("/v1/models"))); });
    EXPECT_EQ(e.code(), LOCAL_ENDPOINT_FORBIDDEN);
    EXPECT_EQ(e.message(), REDIRECT_MESSAGE);
    EXPECT_EQ(e.http_status(), status);
    if (status == 302) {
      EXPECT_EQ(e.user_detail(), "moved, key [REDACTED]");
    }
  }
  // No request for the redirect target was made, and the two recorded requests are the two calls
  // above.
  EXPECT_EQ(service.redirect_target_hits(), 0u);
  EXPECT_EQ(service.request_count(), 2u);
}

TEST(LocalHttpClient, FailedStatusesMapToStableCodes) {
  struct Case {
    int status;
    std::string body;
    std::string_view code;
  };
  // Several rows exist for precedence, not for the plain mapping. The 401 with a language marker
  // beats the authentication rule, the 400 with "context length" beats the general 400 rule, and
  // the 503 gives LOCAL_BUSY only when its text says so. Mixed-case bodies such as "no such Model"
  // check that letter case is ignored.
  const std::vector<Case> cases = {
      {401, "", LOCAL_AUTH_FAILED},
      {403, "forbidden", LOCAL_AUTH_FAILED},
      {401, "Unsupported Language: xx", LOCAL_LANGUAGE_UNSUPPORTED},
      {500, "该语言不支持", LOCAL_LANGUAGE_UNSUPPORTED},
      {404, "no such Model", LOCAL_MODEL_NOT_FOUND},
      {404, "MODEL missing", LOCAL_MODEL_NOT_FOUND},
      {404, "not here", LOCAL_CAPABILITY_MISMATCH},
      {408, "", LOCAL_BUSY},
      {429, "slow down", LOCAL_BUSY},
      {500, "the queue is full", LOCAL_BUSY},
      {503, "server busy", LOCAL_BUSY},
      {413, "", LOCAL_CONTEXT_LIMIT},
      {400, "maximum context length exceeded", LOCAL_CONTEXT_LIMIT},
      {500, "too many tokens", LOCAL_CONTEXT_LIMIT},
      {500, "CUDA OOM", LOCAL_OUT_OF_MEMORY},
      {500, "Out of memory", LOCAL_OUT_OF_MEMORY},
      {400, "bad", LOCAL_CAPABILITY_MISMATCH},
      {405, "", LOCAL_CAPABILITY_MISMATCH},
      {415, "", LOCAL_CAPABILITY_MISMATCH},
      {422, "", LOCAL_CAPABILITY_MISMATCH},
      {503, "", LOCAL_RESPONSE_INVALID},
      {418, "teapot", LOCAL_RESPONSE_INVALID},
      {101, "", LOCAL_RESPONSE_INVALID},
  };
  FakeLocalService service;
  LocalHttpClient client(testing::local_config(service.url("/v1")));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    if (c.status == 101) continue;  // no server sends a bare 101 as a final answer
    // The body is wrapped in colour sequences and ends with a line break. That the detail below
    // equals the bare c.body shows that the cleaning ran, and that the words were still
    // recognised.
    service.enqueue(LocalRoute::Chat, testing::status_reply(c.status, "\x1b[31m" + c.body + "\x1b[0m\n"));
    LocalProviderError e = testing::local_failure_of([&] { client.request(post_json(client.endpoint("chat/completions"))); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), "本地服务请求失败（HTTP " + std::to_string(c.status) + "）。");
    EXPECT_EQ(e.http_status(), c.status);
    EXPECT_EQ(e.user_detail(), c.body);
  }
  // The 101 row is skipped above and so sends nothing, which accounts for the one subtracted.
  EXPECT_EQ(service.request_count(), cases.size() - 1);  // one attempt each
}

TEST(LocalHttpClient, BodiesAreBoundedByKind) {
  FakeLocalService service;
  LocalHttpClient client(testing::local_config(service.url("/v1")));
  const std::string url = service.url("/v1/models");
  // An oversized body is reported without detail or status, even when the answer had an error
  // status.
  auto too_large = [](const LocalProviderError& e) {
    EXPECT_EQ(e.code(), LOCAL_RESPONSE_INVALID);
    EXPECT_EQ(e.message(), TOO_LARGE_MESSAGE);
    EXPECT_EQ(e.user_detail(), "");
    EXPECT_EQ(e.http_status(), std::nullopt);
  };

  // Error bodies: 64 KiB is a detail, one byte more is too large.
  service.enqueue(LocalRoute::Models, testing::status_reply(500, std::string(ERROR_RESPONSE_LIMIT, 'e')));
  // All 65536 bytes are accepted, yet the detail holds 4000 characters: the transport bound and
  // the display limit are separate steps.
  LocalProviderError at = testing::local_failure_of([&] { client.request(get(url)); });
  EXPECT_EQ(at.http_status(), 500);
  EXPECT_EQ(at.user_detail(), std::string(MAX_USER_DETAIL_CHARS, 'e'));
  service.enqueue(LocalRoute::Models, testing::status_reply(500, std::string(ERROR_RESPONSE_LIMIT + 1, 'e')));
  too_large(testing::local_failure_of([&] { client.request(get(url)); }));
  // A redirect body falls under the error bound. With one byte too many, the size error comes
  // before the redirect is judged, so the code is LOCAL_RESPONSE_INVALID and not
  // LOCAL_ENDPOINT_FORBIDDEN.
  service.enqueue(LocalRoute::Models, testing::status_reply(302, std::string(ERROR_RESPONSE_LIMIT + 1, 'r')));
  too_large(testing::local_failure_of([&] { client.request(get(url)); }));

  // JSON: exactly 8 MiB parses (the server compresses it: decoded bytes
  // count), one byte more does not; nor does a gzip bomb.
  Reply exact;
  exact.body = testing::json_of_size(Json{{"data", Json::array()}}, JSON_RESPONSE_LIMIT);
  exact.headers = {{"Content-Type", "application/json"}};
  service.enqueue(LocalRoute::Models, exact);
  EXPECT_TRUE(client.request_json(get(url)).contains("data"));
  // A trailing space leaves the JSON valid, so size is the only reason this answer can fail.
  exact.body += ' ';
  service.enqueue(LocalRoute::Models, exact);
  too_large(testing::local_failure_of([&] { client.request_json(get(url)); }));
  // The compressed answer is far smaller than the bound, so its announced length tells nothing.
  // Only counting the decoded bytes as they arrive can stop it.
  service.enqueue(LocalRoute::Models, testing::gzip_bomb(JSON_RESPONSE_LIMIT + 1));
  too_large(testing::local_failure_of([&] { client.request_json(get(url)); }));
  // The same holds for an error status, where the lower bound of 64 KiB applies to the decoded
  // body.
  service.enqueue(LocalRoute::Models, testing::gzip_bomb(ERROR_RESPONSE_LIMIT + 1, 500));
  too_large(testing::local_failure_of([&] { client.request_json(get(url)); }));

  // Audio: 128 MiB is accepted, one byte more is not.
  LocalRequest tts = get(service.url("/v1/tts/generate"));
  tts.expect_audio = true;
  service.enqueue(LocalRoute::TtsGenerate, testing::gzip_bomb(AUDIO_RESPONSE_LIMIT));
  // The exact size shows that the body arrived whole and was not cut at the bound.
  EXPECT_EQ(client.request_audio(tts).size(), AUDIO_RESPONSE_LIMIT);
  service.enqueue(LocalRoute::TtsGenerate, testing::gzip_bomb(AUDIO_RESPONSE_LIMIT + 1));
  too_large(testing::local_failure_of([&] { client.request_audio(tts); }));
  // A JSON answer never gets the audio bound.
  service.enqueue(LocalRoute::TtsGenerate, testing::gzip_bomb(JSON_RESPONSE_LIMIT + 1));
  // The route serves audio, but request_json leaves expect_audio off, so the request and not the
  // URL decides the bound.
  too_large(testing::local_failure_of([&] { client.request_json(get(service.url("/v1/tts/generate"))); }));
}

TEST(LocalHttpClient, JsonAndAudioAnswersAreChecked) {
  FakeLocalService service;
  LocalHttpClient client(testing::local_config(service.url("/v1"), Json{{"api_key", "k3y"}}));
  const std::string url = service.url("/v1/models");
  // Queues a 200 answer and fetches it. request() does not look into a 2xx body, so unusable
  // content gets through to json() and audio(), which are under test here.
  auto answer = [&](std::string body) {
    Reply r;
    r.body = std::move(body);
    service.enqueue(LocalRoute::Models, r);
    return client.request(get(url));
  };
  EXPECT_EQ(client.json(answer("\xEF\xBB\xBF{\"a\": 1}")), Json({{"a", 1}}));
  // The array parses, so the failure concerns its type. The detail is written again from the
  // parsed value, with the key replaced inside the string.
  LocalProviderError array = testing::local_failure_of([&] { client.json(answer("[1, \"k3y\"]")); });
  EXPECT_EQ(array.message(), JSON_NOT_OBJECT_MESSAGE);
  EXPECT_EQ(array.user_detail(), "[1, \"[REDACTED]\"]");
  struct Bad {
    std::string body;
    std::string detail;
  };
  // An empty body fails as invalid JSON with an empty detail. The invalid byte is shown as a
  // replacement character. In the last row one byte-order mark is dropped and the second breaks
  // the parse, while the detail shows the body as it arrived, with both marks.
  for (const Bad& bad : std::vector<Bad>{{"", ""},
                                         {"not json k3y", "not json [REDACTED]"},
                                         {"{\"a\": \"\xff\"}", "{\"a\": \"\xEF\xBF\xBD\"}"},
                                         {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}}) {
    LocalProviderError e = testing::local_failure_of([&] { client.json(answer(bad.body)); });
    EXPECT_EQ(e.code(), LOCAL_RESPONSE_INVALID);
    EXPECT_EQ(e.message(), INVALID_JSON_MESSAGE);
    EXPECT_EQ(e.user_detail(), bad.detail);
  }
  // A 200 without a body is a success for the transport, so audio() has to reject it itself.
  LocalProviderError empty = testing::local_failure_of([&] { client.audio(answer("")); });
  EXPECT_EQ(empty.message(), EMPTY_AUDIO_MESSAGE);
  EXPECT_EQ(client.audio(answer("x")), "x");
}

TEST(LocalHttpClient, TransportFailuresBeforeTheHeadAreTimeoutOrUnreachable) {
  // Three ways for a service to accept a connection and still give no usable head: it says
  // nothing, it closes, or it answers with something that is not HTTP.
  testing::RawTcpServer hang(testing::RawTcpServer::Mode::Hang);
  testing::RawTcpServer closing(testing::RawTcpServer::Mode::Close);
  testing::RawTcpServer garbage(testing::RawTcpServer::Mode::Garbage);
  FakeLocalService tls(FakeLocalService::Options{true});
  FakeLocalService slow;
  // The stall is far longer than the client's one-second timeout, so the client has to give up
  // first.
  slow.enqueue(LocalRoute::Models, testing::stall_before_head(30));
  struct Case {
    std::string base;
    std::string_view code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/v1", LOCAL_ENDPOINT_UNREACHABLE,
       UNREACHABLE_MESSAGE},
      {hang.url(), LOCAL_TIMEOUT, TIMEOUT_MESSAGE},
      {closing.url(), LOCAL_ENDPOINT_UNREACHABLE, UNREACHABLE_MESSAGE},
      {garbage.url(), LOCAL_ENDPOINT_UNREACHABLE, UNREACHABLE_MESSAGE},
      {tls.url(), LOCAL_ENDPOINT_UNREACHABLE, UNREACHABLE_MESSAGE},
      {slow.url(), LOCAL_TIMEOUT, TIMEOUT_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // One second keeps the two timeout rows short.
    LocalHttpClient client(testing::local_config(c.base, Json{{"timeout_sec", 1}}));
    LocalProviderError e = testing::local_failure_of([&] { client.request(get(c.base + "/models")); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    // There was no answer, so there can be neither a detail nor a status.
    EXPECT_EQ(e.user_detail(), "");
    EXPECT_EQ(e.http_status(), std::nullopt);
  }
  // The failure comes before any HTTP request reaches the TLS service.
  EXPECT_EQ(tls.request_count(), 0u);
  EXPECT_EQ(closing.accepted(), 1);  // no second attempt
}

// Once the head is in, a stall is no longer reported as LOCAL_TIMEOUT. The original transport
// exception leaves request(), and callers who report it through local_error_result show the
// general failure.
TEST(LocalHttpClient, AFailureAfterTheHeadIsNoTransportCode) {
  FakeLocalService service;
  service.enqueue(LocalRoute::Models, testing::stall_mid_body(Json{{"data", std::string(1000, 'x')}}, 10));
  LocalHttpClient client(testing::local_config(service.url("/v1"), Json{{"timeout_sec", 1}}));
  try {
    client.request(get(service.url("/v1/models")));
    FAIL() << "no failure";
  } catch (const LocalProviderError& e) {
    FAIL() << "a transport code for a stall mid-body: " << e.code();
  } catch (const std::exception& e) {
    EXPECT_EQ(json::dumps(local_error_result(e)),
              R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", )"
              R"("error": "本地服务返回了客户端无法处理的结果。"})");
  }
}

TEST(LocalHttpClient, AFileThatFailsWhileSentIsTheCallersInput) {
  // The service truncates the file once the head is in; the sender still
  // has far more to read than the socket buffers hold.
  testing::TempDir dir;
  const auto big = dir / "clip.wav";
  // The callback runs while the upload is still under way and empties the file, so the sender
  // meets the end of the file long before the length it set out to send.
  testing::RecordingTcpServer service({"audio/wav", "RIFF", [&](std::string_view) {
                                         std::filesystem::resize_file(big, 0);
                                       }});
  struct Case {
    std::string stage;
    std::function<void(LocalOpenAIProvider&)> call;
    std::string_view message;
  };
  // Both callers stream the same file but supply their own unreadable_file_message, and that text
  // is what has to come back.
  const Case cases[] = {
      {"asr", [&](LocalOpenAIProvider& p) { transcribe(p, big.string(), "English"); }, "无法读取待识别的音频文件。"},
      {"tts",
       [&](LocalOpenAIProvider& p) { synthesize(p, "hi", (dir / "out.wav").string(), "", "", big.string()); },
       "无法读取本地配音参考音频。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // The previous round left the file truncated. It is created again first because resize_file
    // needs an existing file.
    std::ofstream(big, std::ios::binary).close();
    // 64u << 20 is 67108864 bytes, or 64 MiB.
    std::filesystem::resize_file(big, 64u << 20);
    // The long timeout makes sure that the read error ends the request and not the clock.
    LocalOpenAIProvider provider(testing::local_config(service.url("/v1"), Json{{"timeout_sec", 30}}, c.stage));
    LocalProviderError e = testing::local_failure_of([&] { c.call(provider); });
    EXPECT_EQ(e.code(), LOCAL_INPUT_INVALID);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.user_detail(), "");
    EXPECT_EQ(e.http_status(), std::nullopt);
  }
  // No upload was completed, so the service recorded no request.
  EXPECT_TRUE(service.requests().empty());
  // A failed synthesis must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
}

TEST(LocalHttpClient, HeadersAreTheConfiguredOnesAndTheBearerKey) {
  FakeLocalService service;
  struct Case {
    Json provider;
    std::optional<std::string> authorization;
  };
  // A key alone becomes a bearer header. A configured Authorization header in any letter case
  // takes its place, and with neither, no such header is sent.
  const std::vector<Case> cases = {
      {Json{{"api_key", "sk-1"}}, "Bearer sk-1"},
      {Json{{"api_key", "sk-1"}, {"headers", {{"AUTHORIZATION", "Token abc"}}}}, "Token abc"},
      {Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    // The record is emptied for each case, so that at(0) is the request of this round.
    service.clear();
    LocalHttpClient client(testing::local_config(service.url("/v1"), c.provider));
    client.request(post_json(client.endpoint("chat/completions")));
    const auto request = service.calls().at(0).request;
    EXPECT_EQ(request.header("Authorization"), c.authorization);
    // Looking up the header finds one value even when two were sent, so the count is checked
    // separately. It is zero in the case without a key.
    EXPECT_LE(request.header_count("Authorization"), 1u);
  }

  service.clear();
  // The two spellings of X-Trace are one header to HTTP. They merge, and the later value t2
  // remains.
  LocalHttpClient client(testing::local_config(
      service.url("/v1"), Json{{"headers", {{"X-Empty", ""}, {"X-Trace", "t1"}, {"x-trace", "t2"}}}}));
  testing::TempDir dir;
  const auto file = dir / "clip.wav";
  {
    std::ofstream out(file, std::ios::binary);
    out << testing::small_wav();
  }
  LocalRequest form;
  form.method = "POST";
  form.url = service.url("/v1/audio/transcriptions");
  // A form field holds its value in data, while the file part below gives a path and is read from
  // disk during the upload.
  auto field = [](std::string name, std::string value) {
    http::Part p;
    p.name = std::move(name);
    p.data = std::move(value);
    return p;
  };
  http::Part file_part;
  file_part.name = "file";
  file_part.file_path = file.string();
  file_part.filename = "clip.wav";
  file_part.content_type = "audio/wav";
  form.form = {field("model", "m"), field("response_format", "verbose_json"), file_part};
  client.request_json(form);
  const auto call = service.calls().at(0);
  EXPECT_EQ(call.request.header("X-Empty"), "");  // sent as "X-Empty;"
  EXPECT_EQ(call.request.header("X-Trace"), "t2");
  EXPECT_EQ(call.request.header_count("x-trace"), 1u);
  // With an Expect header the client would wait for the server's interim answer before sending the
  // body.
  EXPECT_EQ(call.request.header("Expect"), std::nullopt);
  EXPECT_NE(call.request.header("Accept-Encoding"), std::nullopt);
  const auto parts = call.parts();
  // An ASSERT, not an EXPECT, because the lines below index into parts and must not run when some
  // are missing.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[2].name, "file");
  // The streamed file arrives byte for byte, and after the fields, as the form listed it.
  EXPECT_EQ(parts[2].data, testing::small_wav());
}

TEST(LocalHttpClient, EndpointJoinsPathsOnce) {
  struct Case {
    std::string base_path;
    std::string endpoint_path;
    std::string suffix;
    std::string expected;
  };
  // Slashes at the joint are reduced to one, and a base that already ends with the path is not
  // extended. A configured endpoint path replaces the suffix entirely, as "/generate" does. It
  // loses extra leading slashes but keeps its trailing one, as "//custom/path/" shows, whereas the
  // default suffix loses both.
  const std::vector<Case> cases = {
      {"/v1", "", "chat/completions", "/v1/chat/completions"},
      {"/v1/", "", "/chat/completions/", "/v1/chat/completions"},
      {"/v1/chat/completions", "", "chat/completions", "/v1/chat/completions"},
      {"", "", "tts/generate", "/tts/generate"},
      {"/v1", "/generate", "chat/completions", "/v1/generate"},
      {"/v1", "//custom/path/", "chat/completions", "/v1/custom/path/"},
      {"/v1/custom", "/custom", "x", "/v1/custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path + " + " + c.endpoint_path);
    LocalHttpClient client(
        testing::local_config("http://127.0.0.1:8000" + c.base_path, testing::with_endpoint_path(c.endpoint_path)));
    EXPECT_EQ(client.endpoint(c.suffix), "http://127.0.0.1:8000" + c.expected);
  }
}

TEST(LocalHttpClient, SpacesAndNonAsciiInPathsArePercentEncoded) {
  FakeLocalService service;
  LocalHttpClient plain(testing::local_config(service.url("/my models/模型")));
  plain.request(post_json(plain.endpoint("chat/completions")));
  // Each Chinese character becomes its three UTF-8 bytes: 模 is E6 A8 A1 and 型 is E5 9E 8B. The
  // slashes between the segments stay as they are.
  EXPECT_EQ(service.calls().at(0).request.target, "/my%20models/%E6%A8%A1%E5%9E%8B/chat/completions");
  LocalHttpClient custom(
      testing::local_config(service.url("/v1"), Json{{"endpoint_path", "/a b%2F%7e/\"^`{|}/chat/completions"}}));
  custom.request(post_json(custom.endpoint("chat/completions")));
  // Existing escapes are not encoded twice. %2F stays, since decoding it would add a path
  // separator, while %7e becomes "~", which needs no escape. The space, the quote and the other
  // characters not allowed in a URL are encoded.
  EXPECT_EQ(service.calls().at(1).request.target, "/v1/a%20b%2F~/%22%5E%60%7B%7C%7D/chat/completions");
}

TEST(LocalHttpClient, RequestsShareOneConnection) {
  FakeLocalService service;
  LocalHttpClient client(testing::local_config(service.url("/v1")));
  for (int i = 0; i < 5; ++i) client.request_json(get(service.url("/v1/models")));
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 5u);
  // The client's port identifies its TCP connection, so equal ports mean that all five requests
  // used the same one.
  for (const auto& c : calls) EXPECT_EQ(c.request.remote_port, calls[0].request.remote_port);
  client.close();
  // close() drops the pooled connection but leaves the client usable: the next request opens a new
  // one, seen by its different port.
  client.request_json(get(service.url("/v1/models")));
  EXPECT_NE(service.calls().back().request.remote_port, calls[0].request.remote_port);
}

}  // namespace
}  // namespace qvn::local_providers
