// The "asr" action of the built executable, run as the shell runs it and
// pointed at loopback fakes of the vendor cloud through its environment.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "asr/recognition_audio.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/backend_run.h"
#include "testing/fake_recognition.h"
#include "testing/media.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace qvn::asr {
namespace {

namespace fs = std::filesystem;
using testing::FakeRecognitionCloud;
using testing::result_of;

// Gives each test its own directory with a clip, a counting FFmpeg and fake cloud servers, then
// runs the real executable there. The tests look only at what can be seen from outside: output,
// exit status, files and the requests that the fakes received.
class AsrAction : public ::testing::Test {
 protected:
  // The skip returns from here at once and the test body does not run, so nothing below is
  // prepared without the executable.
  void SetUp() override {
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
    fs::copy_file(testing::video_with_audio(), dir_ / "clip.mp4");
    // FFmpeg as found on PATH, counting its runs.
    testing::write_stand_in(dir_ / "bin", "ffmpeg",
                            "echo run >> '" + (dir_ / "ffmpeg-runs").string() + "'\nexec " + testing::system_program("ffmpeg") + " \"$@\"");
  }
  // Starts from the fake's variables and then puts logs, cache and program lookup under the test's
  // own directory.
  std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> env = fake_.environment(dir_ / "home");
    env["QVN_LOG_DIR"] = (dir_ / "logs").string();
    env["QVN_CACHE_DIR"] = (dir_ / "runtime-cache").string();
    env["PATH"] = (dir_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    env["DEEPGRAM_PROXY_URL"] = "";
    // The session sync goes to the build's own cloud: keep it off the network.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env[name] = "http://127.0.0.1:9";
    // The fakes listen on loopback, so they must bypass the dead proxy set above or no request
    // would reach them.
    for (const char* name : {"NO_PROXY", "no_proxy"}) env[name] = "127.0.0.1,localhost";
    return env;
  }
  proc::Result run(const std::vector<std::string>& args) {
    return testing::run_backend(args, dir_.path(), environment());
  }
  // The wrapper writes one line per run, so the line count is the run count.
  std::size_t ffmpeg_runs() const { return text::splitlines(testing::read_file(dir_ / "ffmpeg-runs")).size(); }
  std::vector<std::string> cache_entries() const { return testing::names_in(dir_ / "job" / ".cache"); }
  // The input is relative because runs start in dir_. The language value must stay at index 5,
  // where the Chinese test replaces it.
  std::vector<std::string> english() const {
    return {"--action", "asr", "--input", "clip.mp4", "--ori_lang", "English", "--token", "T", "--json",
            "--output", (dir_ / "job").string()};
  }

  fs::path exe_ = testing::backend_path();
  testing::TempDir dir_;
  // The token must match the "--token" value in english().
  FakeRecognitionCloud fake_{"T"};
};

// Compared as dumped text, so key order and number format count as well as the values.
const char* kHello = R"([{"start": 0.5, "end": 1.25, "text": "Hello there.", "speaker": null}])";

// The runs share an output directory, which is what lets the second find the first one's audio.
TEST_F(AsrAction, EnglishThroughTheGatewayAndTheCacheOnTheSecondRun) {
  // Only one refusal is queued. The retry after 10 ms gets the fake's ordinary answer, which makes
  // the two gateway requests counted below.
  fake_.enqueue_gateway(FakeRecognitionCloud::busy({{"retry_after_ms", 10}}));
  const proc::Result first = run(english());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(json::dumps(result_of(first.output)), kHello) << first.output << first.error;
  EXPECT_NE(first.output.find("[ASR_RETRY] ASR_BUSY，"), std::string::npos);
  EXPECT_EQ(ffmpeg_runs(), 1u);
  EXPECT_EQ(fake_.requests_to(FakeRecognitionCloud::GATEWAY_PATH).size(), 2u);
  EXPECT_EQ(fake_.store.objects().size(), 0u) << "the uploaded object is deleted";

  const proc::Result second = run(english());
  EXPECT_EQ(json::dumps(result_of(second.output)), kHello);
  EXPECT_EQ(ffmpeg_runs(), 1u) << "the extracted audio is reused";
  EXPECT_EQ(second.output.find("🎩 Extracting"), std::string::npos);
  // The name is computed from the absolute path although the runs were given "clip.mp4", so both
  // must lead to the same entry. The lock file stays beside it.
  const std::string key = extraction_cache_name((dir_ / "clip.mp4").string());
  EXPECT_EQ(cache_entries(), (std::vector<std::string>{key, key + ".lock"}));
}

// The source language alone picks the engine here; the other arguments are those of the English
// run plus usage details.
TEST_F(AsrAction, ChineseThroughTheVendorEngine) {
  // Two unfinished states and then the result: the run must ask for the status exactly three
  // times.
  fake_.script_tavro({FakeRecognitionCloud::running(), FakeRecognitionCloud::running(),
                      FakeRecognitionCloud::succeeded(FakeRecognitionCloud::sample_utterances())});
  std::vector<std::string> args = english();
  args[5] = "Chinese (Mandarin, Mainland)";
  args.insert(args.end(), {"--usage_video_id", "v1", "--usage_run_id", "r1", "--usage_segment_id", "s1",
                           "--usage_video_name", "片.mp4", "--usage_video_duration_sec", "2.5"});
  const proc::Result r = run(args);
  EXPECT_EQ(json::dumps(result_of(r.output)),
            R"([{"start": 0.0, "end": 2.4, "text": "大家好，欢迎收看今天的节目。", "speaker": 1}, )"
            R"({"start": 2.6, "end": 4.6, "text": "谢谢，很高兴来到这里。", "speaker": 2}])")
      << r.output << r.error;
  EXPECT_EQ(fake_.requests_to(FakeRecognitionCloud::STATUS_PATH).size(), 3u);
  const auto submit = fake_.requests_to(FakeRecognitionCloud::SUBMIT_PATH).at(0);
  EXPECT_EQ(submit.header("Authorization"), "Bearer T");
  // The object key differs from run to run, so it is taken from the request and put into the
  // expected body.
  const std::string key = submit.json()["object_key"].get<std::string>();
  // The body is compared byte for byte. The stage "asr" is sent although no argument gave it, the
  // segment id is left out although one did, and the non-ASCII name is escaped.
  EXPECT_EQ(submit.body, R"({"object_key": ")" + key + R"(", "format": "m4a", "diarize": true, "usage_video_id": "v1", )"
                         R"("usage_run_id": "r1", "usage_stage": "asr", "usage_video_name": "\u7247.mp4", )"
                         R"("usage_video_duration_sec": 2.5})");
  EXPECT_TRUE(fake_.requests_to(FakeRecognitionCloud::GATEWAY_PATH).empty());
}

// A recognition failure is still a finished run: the status is 0, the result carries the message,
// and the exception line goes to the error stream.
TEST_F(AsrAction, FailureResults) {
  fs::copy_file(testing::video_without_audio(), dir_ / "silent.mp4");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first case also covers the second action name, "test_asr". The second case fails because
  // it names no language.
  const std::vector<Case> cases = {
      {{"--action", "test_asr", "--input", "silent.mp4", "--ori_lang", "English", "--json"},
       "视频文件没有音频轨道，无法进行语音识别。请确认所选视频包含音频轨道后重试。"},
      {{"--action", "asr", "--input", "clip.mp4", "--json"},
       "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。"},
  };
  for (const Case& c : cases) {
    const proc::Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(result_of(r.output), json::Json({{"success", false}, {"error", c.error}})) << r.output;
    EXPECT_NE(r.error.find("std::runtime_error: " + c.error), std::string::npos) << r.error;
  }
}

// An extraction cut short must not be mistaken for finished audio by a later run.
TEST_F(AsrAction, AKilledExtractionLeavesNoEntry) {
  // An FFmpeg that has written most of its output when the run is killed.
  const fs::path slow = dir_ / "slow";
  fs::create_directories(slow);
  // The link must be called "ffmpeg" to be found on PATH. It is placed ahead of the counting
  // wrapper, so the killed run does not show in ffmpeg_runs().
  fs::create_symlink(fs::path(QVN_BINARY_DIR) / "tools" / "fake_ffmpeg", slow / "ffmpeg");
  testing::BackgroundOptions options;
  options.cwd = dir_.path().string();
  options.env_overrides = environment();
  options.env_overrides["PATH"] = slow.string() + ":" + options.env_overrides["PATH"];
  options.env_overrides["FAKE_FFMPEG_OUTPUT_BYTES"] = "200000";
  // Sleeping after the write leaves a wide gap in which the kill meets a partly finished
  // extraction.
  options.env_overrides["FAKE_FFMPEG_SLEEP_MS"] = "30000";
  std::vector<std::string> args = english();
  args.insert(args.begin(), exe_.string());
  testing::BackgroundProcess backend(args, options);
  const fs::path cache = dir_ / "job" / ".cache";
  // Waits for the temporary file to reach its full 200000 bytes. The error codes matter: the cache
  // directory may not exist yet, and then the loop sees no entries instead of throwing.
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) {
      if (e.path().filename().string().starts_with(".qvn-") && fs::file_size(e.path(), ec) == 200000) return true;
    }
    return false;
  }));
  // SIGKILL cannot be caught, so the program gets no chance to clean up after itself.
  backend.signal(SIGKILL);
  // A negative value means the signal itself ended the process; a handled stop exits with 128 +
  // signal instead.
  EXPECT_EQ(backend.wait(), -SIGKILL);

  const std::string key = extraction_cache_name((dir_ / "clip.mp4").string());
  EXPECT_FALSE(fs::exists(cache / key));

  // The next run extracts again and cleans up what the killed one left.
  const proc::Result r = run(english());
  EXPECT_EQ(json::dumps(result_of(r.output)), kHello) << r.output << r.error;
  // Only the second run went through the wrapper, so 1 proves that it extracted anew.
  EXPECT_EQ(ffmpeg_runs(), 1u);
  EXPECT_EQ(cache_entries(), (std::vector<std::string>{key, key + ".lock"}));
}

// A stop signal while the gateway holds its request (or while the route
// waits out a busy refusal) still deletes the uploaded object, then ends the
// run as any stop does: status 128 + signal, no result, no exception line,
// no temporaries. A delete that hangs does not hold the run up.
TEST_F(AsrAction, AStopDuringTheGatewayStepDeletesTheUpload) {
  // Request stops the run while the gateway withholds its answer; BusyWait stops it during the 6 s
  // pause after a refusal.
  enum class Phase { Request, BusyWait };
  struct Case {
    int sig;
    Phase phase;
    bool delete_hangs;
  };
  // The hanging delete comes last because its object stays in the store and would spoil the object
  // count of a case after it.
  const Case cases[] = {
      {SIGTERM, Phase::Request, false},
      {SIGINT, Phase::Request, false},
      {SIGTERM, Phase::BusyWait, false},
      {SIGTERM, Phase::Request, true},
  };
  testing::Reply held;
  held.delay_before_head = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.sig << (c.phase == Phase::BusyWait ? " in a busy wait" : "")
                                      << (c.delete_hangs ? " with a hanging delete" : ""));
    // All cases share one fixture, so old requests must go before this case looks at its first
    // gateway request and its deletes.
    fake_.cloud.server().clear_requests();
    fake_.store.server().clear_requests();
    fake_.enqueue_gateway(c.phase == Phase::BusyWait ? FakeRecognitionCloud::busy({{"retry_after_ms", 6000}}) : held);
    if (c.delete_hangs) fake_.store.server().enqueue("DELETE", "*", held);

    testing::BackgroundOptions options;
    options.cwd = dir_.path().string();
    options.env_overrides = environment();
    std::vector<std::string> args = english();
    args.insert(args.begin(), exe_.string());
    testing::BackgroundProcess backend(args, options);
    // The signal must land in the chosen phase, so the test first waits for the line that
    // announces it.
    std::string out = backend.read_until(c.phase == Phase::BusyWait ? "[ASR_RETRY] ASR_BUSY" : "🚀 Deepgram");
    // The printed line does not prove that the request has arrived, so that is awaited separately.
    ASSERT_TRUE(testing::eventually([&] { return !fake_.requests_to(FakeRecognitionCloud::GATEWAY_PATH).empty(); }))
        << out;
    const auto sent = std::chrono::steady_clock::now();
    backend.signal(c.sig);
    // A stopped run should not print this marker; reading towards it collects whatever output is
    // still to come.
    out += backend.read_until("\n__JSON_END__\n", std::chrono::seconds(60));
    EXPECT_EQ(backend.wait(), 128 + c.sig) << out;
    // The limit also holds for the hanging delete, so the run cannot be waiting for that reply.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30));

    EXPECT_EQ(out.find("__JSON_START__"), std::string::npos) << out;
    EXPECT_EQ(out.find("❌ Deepgram Exception: "), std::string::npos) << out;
    const std::string key =
        fake_.requests_to(FakeRecognitionCloud::GATEWAY_PATH).at(0).json()["object_key"].get<std::string>();
    std::vector<std::string> deletes;
    for (const auto& r : fake_.store.server().requests()) {
      if (r.method == "DELETE") deletes.push_back(r.path);
    }
    // Exactly one delete is expected, for the very key that the gateway was given.
    EXPECT_EQ(deletes, (std::vector<std::string>{"/" + fake_.store.bucket() + "/" + key}));
    // A delete that hangs is sent but not carried out, so its object is still there.
    EXPECT_EQ(fake_.store.objects().size(), c.delete_hangs ? 1u : 0u);
    std::vector<std::string> temporaries;
    std::error_code ec;
    // Walks with error codes, so an unreadable entry ends the loop instead of throwing.
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".qvn-") || name.ends_with(".tmp")) temporaries.push_back(it->path().string());
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(temporaries.empty()) << temporaries.front();
  }
}

}  // namespace
}  // namespace qvn::asr
