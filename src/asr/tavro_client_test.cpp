/*
 * Runs the whole recognition call against a fake cloud and a fake clock, then checks what was
 * sent, slept, printed and returned. EngineFixture supplies the cloud, the clock, the audio files
 * and the seams that connect them, and each scenario builds its own, so scripted replies and
 * recorded requests do not leak between them. Replies are scripted before the call, and one is
 * used up per status request.
 */
#include "asr/tavro_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "asr/engine_test_util.h"
#include "base/http.h"
#include "testing/console_capture.h"

namespace qvn::asr {
namespace {

using testing::FakeRecognitionCloud;
using testing::Reply;

// Keeps only the engine's own lines, so that other output captured during the call does not
// disturb the comparison by position.
std::vector<std::string> tavro_lines(const testing::ConsoleCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& t : capture.texts()) {
    if (t.find("TavroASR") != std::string::npos) out.push_back(t);
  }
  return out;
}

TEST(TavroAsr, UploadsSubmitsPollsAndResegments) {
  test::EngineFixture f;
  // Three scripted replies mean three polls, and so three waits of 4 s and three status lines in
  // the checks below.
  f.fake.script_tavro({FakeRecognitionCloud::running(), FakeRecognitionCloud::running(),
                       FakeRecognitionCloud::succeeded(FakeRecognitionCloud::sample_utterances())});
  TavroRequest request;
  request.token = "T";
  request.usage_context = {
      {"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_stage", "asr"}, {"usage_video_name", "片.mp4"}};

  testing::ConsoleCapture capture;
  const json::Json cues = run_tavro_asr(f.audio("clip.m4a"), request, f.seams);
  EXPECT_EQ(json::dumps(cues),
            R"([{"start": 0.0, "end": 2.4, "text": "大家好，欢迎收看今天的节目。", "speaker": 1}, )"
            R"({"start": 2.6, "end": 4.6, "text": "谢谢，很高兴来到这里。", "speaker": 2}])");

  const auto submits = f.fake.requests_to(FakeRecognitionCloud::SUBMIT_PATH);
  ASSERT_EQ(submits.size(), 1u);
  // The object key is made during the upload, so it is read back from the store to build the
  // expected body.
  const std::string key = f.fake.store.objects().begin()->first;
  EXPECT_EQ(submits[0].body, R"({"object_key": ")" + key +
                                 R"(", "format": "m4a", "diarize": true, "usage_video_id": "v", "usage_run_id": "r", )"
                                 R"("usage_stage": "asr", "usage_video_name": "\u7247.mp4"})");
  EXPECT_EQ(submits[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(submits[0].header("Content-Type"), "application/json");
  const auto polls = f.fake.requests_to(FakeRecognitionCloud::STATUS_PATH);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(polls[0].body, "");
  EXPECT_EQ(f.clock.slept, (std::vector<double>{4, 4, 4}));  // a wait before every poll, none after
  EXPECT_EQ(f.fake.store.objects().size(), 1u) << "the engine's object is never deleted";

  EXPECT_EQ(tavro_lines(capture), (std::vector<std::string>{
                                      "⬆️ TavroASR: Uploading audio to private OSS...",
                                      "✅ TavroASR: Private OSS upload done.",
                                      "🚀 TavroASR: Submitting task via QVN cloud (diarize=True)...",
                                      "⌛ TavroASR: Task t-1 submitted, polling...",
                                      "⌛ TavroASR: RUNNING...",
                                      "⌛ TavroASR: RUNNING...",
                                      "⌛ TavroASR: SUCCEEDED...",
                                      "✅ TavroASR: 2 utterances → 2 cues after re-segmentation.",
                                  }));
  std::vector<std::string> recognize;
  for (const json::Json& e : capture.partial_events()) {
    // Other transfer stages are skipped, so only the two recognition messages remain, one before
    // the submit and one after it.
    if (e["transfer_stage"] == "asr_recognize") recognize.push_back(e["message"].get<std::string>() + "|" + e["state"].get<std::string>());
  }
  EXPECT_EQ(recognize, (std::vector<std::string>{"音频上传完成，正在提交云端识别|processing",
                                                 "云端正在识别音频，可等待结果；无需重新上传|processing"}));
}

TEST(TavroAsr, Failures) {
  struct Case {
    std::string what;
    std::function<void(FakeRecognitionCloud&)> script;
    std::string error;  // "{url}" stands for the fake cloud's base
    std::size_t polls;
    std::optional<std::string> token = "T";
    json::Json usage = nullptr;
  };
  const std::string long_text(300, 'x');
  // An empty script leaves the fake with a task that never finishes, hence 240 polls for that row.
  // In the long reply the prefix {'message': ' takes 13 characters, so 187 of the 300 x fit into
  // the 200 allowed. The NaN duration fails while the submit body is written, so no poll follows.
  const std::vector<Case> cases = {
      {"no token", [](auto&) {}, "auth_token is required for Tavro ASR.", 0, ""},
      {"absent token", [](auto&) {}, "auth_token is required for Tavro ASR.", 0, std::nullopt},
      {"no task id", [](auto& c) { c.enqueue_submit(Reply::json({{"ok", true}, {"n", nullptr}})); },
       "TavroASR: no task_id in response: {'ok': True, 'n': None}", 0},
      {"empty task id", [](auto& c) { c.enqueue_submit(Reply::json({{"task_id", ""}})); },
       "TavroASR: no task_id in response: {'task_id': ''}", 0},
      {"long reply cut at 200 characters",
       [&](auto& c) { c.enqueue_submit(Reply::json({{"message", long_text}})); },
       "TavroASR: no task_id in response: {'message': '" + long_text.substr(0, 187), 0},
      {"submit refused", [](auto& c) { c.enqueue_submit(Reply::text("no", 401)); },
       "401 Client Error: Unauthorized for url: {url}/auth/asr/tavro/submit", 0},
      {"failed with a reason",
       [](auto& c) { c.script_tavro({FakeRecognitionCloud::running(), Reply::json({{"status", "FAILED"}, {"error", "bad audio"}})}); },
       "TavroASR task failed: bad audio", 2},
      {"failed without a reason", [](auto& c) { c.script_tavro({Reply::json({{"status", "FAILED"}})}); },
       "TavroASR task failed: ", 1},
      {"a 502 while polling",
       [](auto& c) { c.script_tavro({FakeRecognitionCloud::running(), Reply::text("bad gateway", 502)}); },
       "502 Server Error: Bad Gateway for url: {url}/auth/asr/tavro/status/t-1", 2},
      {"never finishes", [](auto&) {}, "TavroASR polling timed out", 240},
      {"a duration that is no JSON number", [](auto&) {}, "Out of range float values are not JSON compliant", 0, "T",
       {{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_video_duration_sec", std::nan("")}}},
  };
  for (const Case& c : cases) {
    test::EngineFixture f;
    c.script(f.fake);
    TavroRequest request;
    request.token = c.token;
    request.usage_context = c.usage;
    testing::ConsoleCapture capture;
    // Stays empty if the call returns normally, which then fails the comparison below because each
    // row expects a message.
    std::string error;
    try {
      run_tavro_asr(f.audio("a.m4a"), request, f.seams);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::string expected = c.error;
    // The base address is known only once the fixture exists, so the 5 characters of the
    // placeholder are replaced here and not in the table.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, f.fake.url());
    EXPECT_EQ(error, expected) << c.what;
    EXPECT_EQ(f.fake.requests_to(FakeRecognitionCloud::STATUS_PATH).size(), c.polls) << c.what;
    // One wait for each poll, also on failure: the call neither sleeps after the last reply nor
    // before it has a task.
    EXPECT_EQ(f.clock.slept.size(), c.polls) << c.what;
    // Without a token the call must stop before its first message and before an upload grant is
    // requested.
    if (!c.token || c.token->empty()) {
      EXPECT_EQ(capture.out(), "") << c.what;
      EXPECT_EQ(f.fake.cloud.grants_issued(), 0u) << c.what;
    }
  }
}

TEST(TavroAsr, StatusesFormatsAndFlags) {
  // Unknown statuses keep polling; an empty result is an empty cue list.
  {
    test::EngineFixture f;
    // The first three replies, a status in small letters, an empty one and a missing one, must
    // each lead to another poll; the fourth ends the task with a null result.
    f.fake.script_tavro({Reply::json({{"status", "succeeded"}}), Reply::json({{"status", ""}}), Reply::json(json::Json::object()),
                         Reply::json({{"status", "SUCCEEDED"}, {"result", nullptr}})});
    TavroRequest request;
    request.token = "T";
    testing::ConsoleCapture capture;
    EXPECT_EQ(run_tavro_asr(f.audio("a.m4a"), request, f.seams), json::Json::array());
    EXPECT_EQ(f.clock.slept.size(), 4u);
    const auto lines = tavro_lines(capture);
    // Indexes 0 to 3 are the upload, upload done, submit and task lines, so the first status line
    // is at 4.
    EXPECT_EQ(lines[4], "⌛ TavroASR: succeeded...");
    EXPECT_EQ(lines[5], "⌛ TavroASR: ...");
    EXPECT_EQ(lines.back(), "✅ TavroASR: 0 utterances → 0 cues after re-segmentation.");
  }
  // A status reply that is not JSON fails with the reader's error.
  {
    test::EngineFixture f;
    // The reply arrives with a success status, so it gets past the HTTP check and fails only in
    // the parser.
    f.fake.script_tavro({Reply::text("<html>")});
    TavroRequest request;
    request.token = "T";
    EXPECT_THROW(run_tavro_asr(f.audio("a.m4a"), request, f.seams), json::ParseError);
  }
  // The format from the extension; diarize sent as a boolean.
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"clip.M4A", "m4a"}, {"clip.mp3", "mp3"}, {"noext", "m4a"}, {".hidden", "m4a"}};
  // Both a name without a dot and a name that is only a dot and a word have no extension and fall
  // back to "m4a".
  for (const auto& [name, format] : formats) {
    test::EngineFixture f;
    f.fake.script_tavro({FakeRecognitionCloud::succeeded(json::Json::array())});
    TavroRequest request;
    request.token = "T";
    request.diarize = false;
    testing::ConsoleCapture capture;
    run_tavro_asr(f.audio(name), request, f.seams);
    const json::Json body = f.fake.requests_to(FakeRecognitionCloud::SUBMIT_PATH).at(0).json();
    EXPECT_EQ(body["format"], format) << name;
    EXPECT_EQ(body["diarize"], false) << name;
    // The three are object_key, format and diarize; a usage context left unset must not add a key.
    EXPECT_EQ(body.size(), 3u) << name;
    EXPECT_EQ(tavro_lines(capture).at(2), "🚀 TavroASR: Submitting task via QVN cloud (diarize=False)...");
  }
}

}  // namespace
}  // namespace qvn::asr
