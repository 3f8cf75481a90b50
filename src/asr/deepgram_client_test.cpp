/*
 * Checks the helper functions on hand-built replies first, then runs whole recognitions through
 * run_deepgram_asr against fake servers. The session token decides the route: the engine fixture's
 * default token leads to the gateway and its object store, while DirectFixture clears the token
 * and points the proxy URL at a second server. Scripted replies are queued before the call and
 * used up in order, after which the server's default reply applies. The tests then compare the
 * cues or error text with what the fakes recorded: the posts, the store operations, the waits on
 * the fake clock and the captured console lines.
 */
#include "asr/deepgram_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "asr/engine_test_util.h"
#include "asr/language_map.h"
#include "base/crypto.h"
#include "testing/console_capture.h"

namespace qvn::asr {
namespace {

using testing::FakeRecognitionCloud;
using testing::Reply;

// Builds a reply by hand, so the helpers can be tested without any server. Headers default to
// none, which is the case where no Retry-After is present.
http::Response response(long status, std::string body, http::Headers headers = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Status 429 alone is not enough, and neither is the busy code under another status. A code of
// null falls back to searching the raw body, which is why the null row still counts as busy
// through its detail text.
TEST(DeepgramHelpers, BusyReplies) {
  struct Case {
    long status;
    std::string body;
    bool busy;
  };
  const std::vector<Case> cases = {
      {429, R"({"code": "ASR_BUSY"})", true},
      {429, R"({"code": "asr_busy", "retry_after_ms": 10})", true},
      {429, "upstream says Asr_Busy, come back later", true},
      {429, R"({"code": null, "detail": "ASR_BUSY"})", true},
      {429, R"({"code": "RATE_LIMITED"})", false},
      {429, "", false},
      {429, "[1, 2]", false},
      {503, R"({"code": "ASR_BUSY"})", false},
      {0, "ASR_BUSY", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_is_deepgram_asr_busy(response(c.status, c.body)), c.busy) << c.body;
  // An array is valid JSON but not an object, so it reads as {} just like unparsable text would.
  // Callers can then look up members without checking the type first.
  EXPECT_EQ(_deepgram_response_payload(response(200, "[1]")), json::Json::object());
  EXPECT_EQ(_deepgram_response_payload(response(200, "{\"a\": 1}")), json::Json({{"a", 1}}));
}

// The rows fix the precedence: retry_after_ms decides whenever it reads as a number, including
// numeric text and true, which counts as 1 ms and so gives 0.001 s. The header is consulted only
// when that member is absent or unusable, and a date in it gives 0 instead of an error.
TEST(DeepgramHelpers, SuggestedWaits) {
  struct Case {
    std::string body;
    std::optional<std::string> header;
    double seconds;
  };
  const std::vector<Case> cases = {
      {R"({"retry_after_ms": 2500})", std::nullopt, 2.5},
      {R"({"retry_after_ms": 10000})", std::nullopt, 10.0},
      {R"({"retry_after_ms": -5})", "4", 0.0},           // a usable value wins, negative counts as 0
      {R"({"retry_after_ms": 100})", "9", 0.1},          // even when it asks for less
      {R"({"retry_after_ms": "1500"})", std::nullopt, 1.5},
      {R"({"retry_after_ms": true})", std::nullopt, 0.001},
      {R"({"retry_after_ms": "soon"})", "3", 3.0},        // not a number: the header decides
      {R"({"retry_after_ms": null})", " 2.5 ", 2.5},
      {R"({"retry_after_ms": [1]})", std::nullopt, 0.0},
      {"not json", "Wed, 21 Oct 2015 07:28:00 GMT", 0.0},
      {"{}", "-2", 0.0},
      {"{}", "", 0.0},
      {"{}", std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    // An empty optional adds no header at all, which is a different input from the row whose
    // header is present but blank. Both must give 0.
    if (c.header) headers.push_back({"retry-after", *c.header});
    EXPECT_DOUBLE_EQ(_deepgram_retry_after_seconds(response(429, c.body, headers)), c.seconds) << c.body;
  }

  // Jittered exponential steps, the server's suggestion, the cap.
  auto fixed = [](double r) { return [r] { return r; }; };
  // The expected values follow min(6, 0.75 * 2^(n-1)) * (0.5 + r/2), where n is the retry number
  // and r the random draw. For n = 1 and r = 0 that is 0.75 * 0.5 = 0.375, and n = 0 is treated
  // like n = 1.
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(1, nullptr, fixed(0.0)), 0.375);
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(0, nullptr, fixed(0.0)), 0.375);
  EXPECT_NEAR(_deepgram_busy_retry_delay(1, nullptr, fixed(0.999999)), 0.75, 1e-5);
  // Step 2 doubles the base to 1.5, and a draw of 0.5 scales it by 0.75, giving 1.125.
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(2, nullptr, fixed(0.5)), 1.125);
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(3, nullptr, fixed(0.0)), 1.5);
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(4, nullptr, fixed(1.0)), 6.0);
  // The cap applies before the jitter: at n = 60 the step is held at 6 and then halved by r = 0,
  // giving 3. A cap applied only to the final product would give 6 here, and every client would
  // wait equally long.
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(60, nullptr, fixed(0.0)), 3.0);
  // The suggestion of 2.5 s beats the jittered step of 0.375 s. The next reply asks for 10 s and
  // is cut to 6, so a server cannot stretch a wait beyond the cap.
  const http::Response suggests = response(429, R"({"retry_after_ms": 2500})");
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(1, &suggests, fixed(0.0)), 2.5);
  const http::Response too_long = response(429, R"({"retry_after_ms": 10000})");
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(1, &too_long, fixed(0.0)), 6.0);
  // A hint of 0.1 s cannot shorten the wait: the third step with r = 0 is 3 * 0.5 = 1.5 s, and the
  // longer of the two is used.
  const http::Response short_hint = response(429, "{}", {{"Retry-After", "0.1"}});
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(3, &short_hint, fixed(0.0)), 1.5);
}

TEST(DeepgramHelpers, RequestIdsAndMarkers) {
  // Upper case, missing hyphens, braces and the urn:uuid: prefix all lead to the same canonical
  // id. The .tar.gz row needs the name cut at its first dot, since cutting at the last would leave
  // ".tar" and spoil the UUID. The fallback hashes the whole key, directories included, so equal
  // file names in different folders keep different ids.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"asr/u42/3F2504E0-4F89-11D3-9A0C-0305E82C3301.m4a", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"asr/u42/3f2504e04f8911d39a0c0305e82c3301.tar.gz", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"asr/{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301.wav", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"asr/u42/not-a-uuid.m4a", crypto::sha256_hex("asr/u42/not-a-uuid.m4a").substr(0, 32)},
      {"3f2504e0/x.m4a", crypto::sha256_hex("3f2504e0/x.m4a").substr(0, 32)},
      {"", crypto::sha256_hex("").substr(0, 32)},
  };
  for (const auto& [key, id] : ids) EXPECT_EQ(_deepgram_request_id(key), id) << key;

  const std::runtime_error plain("boom");
  const std::runtime_error marked("boom [ASR_RETRY_EXECUTED=1]");
  const std::runtime_error empty("");
  // A count of zero or below leaves the text untouched, so an error without a marker means that no
  // busy retry took place.
  EXPECT_STREQ(_deepgram_error_with_retry_marker(&plain, 0).what(), "boom");
  EXPECT_STREQ(_deepgram_error_with_retry_marker(&plain, -1).what(), "boom");
  EXPECT_STREQ(_deepgram_error_with_retry_marker(&plain, 2).what(), "boom [ASR_RETRY_EXECUTED=2]");
  // Text that already carries a marker is kept as it is: the 1 stays although the count passed is
  // 3, so a message never collects two markers.
  EXPECT_STREQ(_deepgram_error_with_retry_marker(&marked, 3).what(), "boom [ASR_RETRY_EXECUTED=1]");
  EXPECT_STREQ(_deepgram_error_with_retry_marker(nullptr, 1).what(), "Deepgram request failed [ASR_RETRY_EXECUTED=1]");
  // The default text stands in for a missing error only. An error with an empty message keeps it,
  // which is why the result starts with the space before the bracket.
  EXPECT_STREQ(_deepgram_error_with_retry_marker(&empty, 1).what(), " [ASR_RETRY_EXECUTED=1]");
}

// Keeps the matches in the order they were printed, so comparing the whole vector checks the
// number and order of lines as well as their wording.
std::vector<std::string> lines_with(const testing::ConsoleCapture& capture, std::string_view part) {
  std::vector<std::string> out;
  for (const std::string& t : capture.texts()) {
    if (t.find(part) != std::string::npos) out.push_back(t);
  }
  return out;
}

// The comma-separated keywords must arrive as two keyterm parameters with the space trimmed, as
// the query strings expected further down show.
DeepgramRequest english() {
  DeepgramRequest r;
  r.language = "English";
  r.keywords = "Quorvane, Nova";
  return r;
}

// Only a busy 429 is posted again; a 500, a plain 429, a dropped connection or an unreadable body
// ends the run at once. The waits 0.5625, 1.125 and 2.25 are the steps 0.75, 1.5 and 3 times 0.75,
// which matches a draw of 0.5. After the third retry another busy reply becomes the final error.
TEST(DeepgramGateway, BusyRetries) {
  const Reply busy = FakeRecognitionCloud::busy();
  const std::string busy_body = busy.body;
  // Stands for a transport failure, where there is no status or body to quote. Its text may vary,
  // so the matching case checks only the ending.
  Reply dropped;
  dropped.close_without_reply = true;
  struct Case {
    std::string what;
    std::vector<Reply> replies;  // then the default sentence reply
    std::string error;           // empty: success; "...X": ends with X
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"three busy, then 200", {busy, busy, busy}, "", {0.5625, 1.125, 2.25}},
      {"four busy", {busy, busy, busy, busy},
       "Deepgram ECS Error: 429 " + busy_body + " [ASR_RETRY_EXECUTED=3]", {0.5625, 1.125, 2.25}},
      {"busy, then 500", {busy, Reply::text("oops", 500)}, "Deepgram ECS Error: 500 oops [ASR_RETRY_EXECUTED=1]",
       {0.5625}},
      {"500 at once", {Reply::text("oops", 500)}, "Deepgram ECS Error: 500 oops", {}},
      {"a 429 that is not busy", {Reply::text("slow down", 429)}, "Deepgram ECS Error: 429 slow down", {}},
      {"retry_after_ms", {FakeRecognitionCloud::busy({{"retry_after_ms", 2500}})}, "", {2.5}},
      {"retry_after_ms past the cap", {FakeRecognitionCloud::busy({{"retry_after_ms", 10000}})}, "", {6.0}},
      {"Retry-After seconds", {FakeRecognitionCloud::busy({}, {{"Retry-After", "3"}})}, "", {3.0}},
      {"Retry-After HTTP date",
       {FakeRecognitionCloud::busy({}, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}})}, "", {0.5625}},
      {"busy, then the connection drops", {busy, dropped}, "... [ASR_RETRY_EXECUTED=1]", {0.5625}},
      {"busy, then a body that is no JSON", {busy, Reply::text("<html>")}, "... [ASR_RETRY_EXECUTED=1]", {0.5625}},
      {"a long body is quoted in part", {Reply::text(std::string(2000, 'x'), 502)},
       "Deepgram ECS Error: 502 " + std::string(500, 'x'), {}},
      {"no speech", {Reply::json({{"results", {{"channels", json::Json::array()}}}})},
       "Deepgram returned no recognizable speech", {}},
  };
  for (const Case& c : cases) {
    // A new fixture for each case starts the reply queue, the recorded waits and the store from
    // nothing, so the exact counts below belong to this case alone.
    test::EngineFixture f;
    for (const Reply& r : c.replies) f.fake.enqueue_gateway(r);
    DeepgramRequest request = english();
    request.usage_context = {{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_stage", "asr"}};
    testing::ConsoleCapture capture;
    std::string error;
    json::Json cues;
    try {
      cues = run_deepgram_asr(f.audio("clip.m4a", 5), request, f.seams);  // no size check on this route
    } catch (const std::exception& e) {
      error = e.what();
    }
    // An empty expected error means success, and the cues must then come from the default reply
    // behind the queued ones. The comparison uses the dumped text, so member order and number
    // format count too.
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.what;
      EXPECT_EQ(json::dumps(cues), R"([{"start": 0.5, "end": 1.25, "text": "Hello there.", "speaker": null}])");
    } else if (c.error.starts_with("...")) {
      // Dropping the three dots leaves the required ending. The size check then demands more
      // characters than that ending plus three, so a bare marker without any message fails.
      EXPECT_TRUE(error.ends_with(c.error.substr(3)) && error.size() > c.error.size()) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    std::vector<std::string> retry_lines;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      retry_lines.push_back("[ASR_RETRY] ASR_BUSY，" + fmt::format("{:.2f}", c.waits[i]) + "s 后自动重试 (" +
                            std::to_string(i + 1) + "/3)；复用已上传音频。");
    }
    EXPECT_EQ(lines_with(capture, "[ASR_RETRY]"), retry_lines) << c.what;
    // The values are compared exactly as doubles. This works because 0.5625, 1.125 and 2.25 are
    // exact binary fractions; new cases with other values may need a tolerance.
    EXPECT_EQ(f.clock.slept, c.waits) << c.what;
    EXPECT_EQ(lines_with(capture, "❌ Deepgram Exception: "),
              error.empty() ? std::vector<std::string>{} : std::vector<std::string>{"❌ Deepgram Exception: " + error})
        << c.what;

    // Every post is the same request; the object is deleted exactly once.
    const auto posts = f.fake.requests_to(FakeRecognitionCloud::GATEWAY_PATH);
    // Each wait is followed by one more post, so three waits mean four posts. The check must stop
    // the test on failure, because posts[0] is read below and would not exist in an empty list.
    ASSERT_EQ(posts.size(), c.waits.size() + 1) << c.what;
    const auto ops = f.fake.store.operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "delete"), 1) << c.what;
    EXPECT_TRUE(f.fake.store.objects().empty()) << c.what;
    for (const auto& post : posts) {
      EXPECT_EQ(post.target, posts[0].target);
      EXPECT_EQ(post.body, posts[0].body);
      // The request id is derived from the object key, so re-posting the same upload has to carry
      // the same id.
      EXPECT_EQ(post.header("X-QVN-Request-Id"), posts[0].header("X-QVN-Request-Id"));
    }
  }
}

TEST(DeepgramGateway, RequestShape) {
  test::EngineFixture f;
  DeepgramRequest request = english();
  request.usage_context = {
      {"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_stage", "asr"}, {"usage_video_name", "片.mp4"}};
  testing::ConsoleCapture capture;
  const std::string audio = f.audio("clip.m4a", 3000);
  run_deepgram_asr(audio, request, f.seams);

  // The upload chooses the key, so the test reads it from the post and builds the expected body
  // and request id from it.
  const auto post = f.fake.requests_to(FakeRecognitionCloud::GATEWAY_PATH).at(0);
  const std::string key = post.json()["object_key"].get<std::string>();
  EXPECT_TRUE(key.starts_with("asr/") && key.ends_with(".m4a")) << key;
  EXPECT_EQ(post.query_string,
            "model=nova-3&version=latest&smart_format=true&utterances=true&utt_split=0.8&paragraphs=true"
            "&keyterm=Quorvane&keyterm=Nova&language=en");
  EXPECT_EQ(post.body, R"({"object_key": ")" + key +
                           R"(", "usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr", )"
                           R"("usage_video_name": "\u7247.mp4"})");
  std::vector<std::string> names;
  for (const auto& h : post.headers) {
    // Collects just these four headers, in the order sent. Others that the HTTP layer adds do not
    // affect the comparison.
    if (h.name == "Authorization" || h.name == "Content-Type" || h.name == "X-QVN-Request-Id" || h.name == "Connection") {
      names.push_back(h.name + ": " + h.value);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization: Bearer T", "Content-Type: application/json",
                                             "X-QVN-Request-Id: " + _deepgram_request_id(key), "Connection: close"}));
  const std::string id = _deepgram_request_id(key);
  EXPECT_TRUE(id.size() == 36 || id.size() == 32) << id;

  EXPECT_EQ(capture.texts()[0], "🎙️ Deepgram ASR: language=English (code=en), smart_format=True, diarize=True");
  // The size is shown in whole kilobytes, rounded down: 3000 / 1024 is about 2.9 and prints as
  // 2KB.
  EXPECT_EQ(lines_with(capture, "Deepgram: Uploading"),
            std::vector<std::string>{"⬆️ Deepgram: Uploading recognition audio to private OSS (2KB)..."});
  EXPECT_EQ(lines_with(capture, "ECS Gateway"),
            std::vector<std::string>{"🚀 Deepgram → ECS Gateway (private OSS query-signed mode)"});
  bool reported = false;
  for (const json::Json& e : capture.partial_events()) {
    reported |= e["transfer_stage"] == "asr_recognize" && e["message"] == "音频上传完成，云端正在识别；无需重新上传";
  }
  EXPECT_TRUE(reported);
}

// JSON has no form for infinity, so building the body must fail before any request goes out.
// Nothing may remain in the store after that failure either.
TEST(DeepgramGateway, BodyThatIsNoJsonIsNeverPosted) {
  test::EngineFixture f;
  DeepgramRequest request = english();
  request.usage_context = {{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_video_duration_sec", INFINITY}};
  testing::ConsoleCapture capture;
  try {
    run_deepgram_asr(f.audio("clip.m4a", 3000), request, f.seams);
    ADD_FAILURE() << "posted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
  }
  EXPECT_TRUE(f.fake.requests_to(FakeRecognitionCloud::GATEWAY_PATH).empty());
  EXPECT_TRUE(f.fake.store.objects().empty()) << "the upload is deleted";
}

// The key is required even for a signed-in run that would use the gateway, and labels are matched
// with their case, so "english" is refused. Both checks come before the first console line; the
// missing gateway address is noticed after it. In no case may an upload grant be requested.
TEST(DeepgramRoutes, Selection) {
  struct Case {
    std::string what;
    std::string token;
    std::optional<std::string> api_key;
    std::optional<std::string> ecs;  // nullopt: the fake gateway
    std::string label = "English";
    std::string error;
    bool printed_start;
  };
  const std::string missing_key = "DEEPGRAM_API_KEY not found";
  const std::vector<Case> cases = {
      {"no key, signed in", "T", "", std::nullopt, "English", missing_key, false},
      {"no key, direct", "", std::nullopt, std::nullopt, "English", missing_key, false},
      {"signed in without a gateway", "T", "k", "", "English",
       "Deepgram ECS route is missing from authenticated cloud config.", true},
      {"unknown label", "T", "k", std::nullopt, "english", std::string(ASR_SOURCE_LANGUAGE_ERROR), false},
  };
  for (const Case& c : cases) {
    test::EngineFixture f;
    f.session.set_token(c.token);
    // An unset key and an empty one are separate inputs that must end in the same error. The
    // optional is passed on as it is, so nullopt reaches the environment as such.
    if (!c.api_key || !c.api_key->empty()) f.env.set("DEEPGRAM_API_KEY", c.api_key);
    else f.env.set("DEEPGRAM_API_KEY", "");
    if (c.ecs) f.env.set("DEEPGRAM_ECS_URL", *c.ecs);
    DeepgramRequest request;
    request.language = c.label;
    testing::ConsoleCapture capture;
    try {
      run_deepgram_asr(f.audio("a.m4a"), request, f.seams);
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
    EXPECT_EQ(capture.out().empty(), !c.printed_start) << c.what;
    if (c.printed_start) {
      EXPECT_EQ(lines_with(capture, "❌"), std::vector<std::string>{"❌ Deepgram Exception: " + c.error});
    }
    EXPECT_EQ(f.fake.cloud.grants_issued(), 0u) << c.what;
  }
}

// Without a token the direct route is taken, and the proxy address sends it to the local server
// instead of the public host. The address ends in a slash on purpose: the path seen by the server
// must still be /v1/listen, with no doubled slash.
struct DirectFixture : test::EngineFixture {
  testing::FakeHttpServer edge;
  DirectFixture() {
    session.set_token("");
    env.set("DEEPGRAM_PROXY_URL", edge.url("/"));
    edge.set_default("POST", "/v1/listen", Reply::json(FakeRecognitionCloud::deepgram_reply({{"Hi.", 0.25, 0.75}})));
  }
};

TEST(DeepgramDirect, SendsTheFileThroughTheProxy) {
  DirectFixture f;  // a gateway URL is configured, but there is no session
  DeepgramRequest request = english();
  request.smart_format = false;
  request.diarize = false;
  // 1024 bytes is exactly DEEPGRAM_DIRECT_MIN_BYTES and must pass; the failure cases below use
  // 1023 to test the other side of the limit.
  const std::string audio = f.audio("clip.m4a", 1024);
  testing::ConsoleCapture capture;
  EXPECT_EQ(json::dumps(run_deepgram_asr(audio, request, f.seams)),
            R"([{"start": 0.25, "end": 0.75, "text": "Hi.", "speaker": null}])");
  const auto req = f.edge.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/listen");
  EXPECT_EQ(req.query_string,
            "model=nova-3&version=latest&smart_format=false&utterances=true&utt_split=0.8&paragraphs=true"
            "&keyterm=Quorvane&keyterm=Nova&language=en");
  EXPECT_EQ(req.header("Authorization"), "Token dg-key");
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  // The audio travels as the raw request body, without any form wrapping, so it must equal the
  // file byte for byte.
  EXPECT_EQ(req.body, std::string(1024, 'a'));
  EXPECT_EQ(capture.texts()[0], "🎙️ Deepgram ASR: language=English (code=en), smart_format=False, diarize=False");
  EXPECT_EQ(lines_with(capture, "🌐"), std::vector<std::string>{"🌐 Routing through Edge Node"});
  EXPECT_TRUE(f.fake.requests_to(FakeRecognitionCloud::GATEWAY_PATH).empty());
  EXPECT_EQ(f.fake.cloud.grants_issued(), 0u);
}

// A file below the limit is refused locally, so the server must count zero requests for it. The
// other cases make exactly one, which shows that this route does not repeat a 401 or an empty
// result.
TEST(DeepgramDirect, Failures) {
  struct Case {
    std::string what;
    std::size_t bytes;
    std::optional<Reply> reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1023 bytes", 1023, std::nullopt,
       "音频文件无效或已损坏（大小 1023 字节），无法进行语音识别。 请重新选择视频文件后重试。"},
      {"refused", 2000, Reply::text(R"({"err_code": "INVALID_AUTH"})", 401),
       R"(Deepgram API Error: 401 {"err_code": "INVALID_AUTH"})"},
      {"no results", 2000, Reply::json({{"metadata", json::Json::object()}}), "Deepgram returned no recognizable speech"},
  };
  for (const Case& c : cases) {
    DirectFixture f;
    if (c.reply) f.edge.enqueue("POST", "/v1/listen", *c.reply);
    testing::ConsoleCapture capture;
    try {
      run_deepgram_asr(f.audio("a.m4a", c.bytes), english(), f.seams);
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
    EXPECT_EQ(lines_with(capture, "❌"), std::vector<std::string>{"❌ Deepgram Exception: " + c.error}) << c.what;
    EXPECT_EQ(f.edge.request_count(), c.reply ? 1u : 0u) << c.what;
  }

  // A missing file: the system's error, printed too.
  DirectFixture f;
  testing::ConsoleCapture capture;
  const std::string gone = (f.dir / "gone.m4a").string();
  try {
    run_deepgram_asr(gone, english(), f.seams);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + gone + "'");
  }
}

// The first reply has no channels, yet its utterances are used on this route, with the spaces
// between Chinese words removed and the one in "Hugging Face" kept. The second has only a
// transcript, which keeps its spaces and gives a cue without a speaker member. Times are passed
// through unchanged, so 2 stays an integer.
TEST(DeepgramDirect, ChineseTexts) {
  DirectFixture f;
  f.edge.enqueue("POST", "/v1/listen", Reply::json(json::parse(R"({"results": {"utterances": [
      {"transcript": "我们 用 Hugging Face 的 模型", "start": 1.2345, "end": 2}]}})")));
  f.edge.enqueue("POST", "/v1/listen", Reply::json(json::parse(R"({"results": {"channels": [{"alternatives": [
      {"transcript": "整段 文字 保持 空格"}]}]}})")));
  DeepgramRequest request;  // the default label: Mandarin, "zh-CN"
  EXPECT_EQ(json::dumps(run_deepgram_asr(f.audio("a.m4a", 2000), request, f.seams)),
            R"([{"start": 1.2345, "end": 2, "text": "我们用Hugging Face的模型", "speaker": null}])");
  EXPECT_EQ(json::dumps(run_deepgram_asr(f.audio("a.m4a", 2000), request, f.seams)),
            R"([{"start": 0, "end": 0, "text": "整段 文字 保持 空格"}])");
  EXPECT_NE(f.edge.last_request().query_string.find("language=zh-CN"), std::string::npos);
}

}  // namespace
}  // namespace qvn::asr
