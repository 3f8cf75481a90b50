// Recognition and synthesis through the user's own services, run as the
// shell runs the built backend: the provider envelope on standard input,
// the services a loopback fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/text.h"
#include "local_providers/local_test_util.h"
#include "local_providers/workflows.h"
#include "testing/backend_run.h"
#include "testing/processes.h"
#include "vocal/vocal_test_util.h"

namespace qvn::local_providers {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace test;
using testing::result_of;

class LocalActions : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so a build without the backend
  // reports these tests as skipped rather than failed. The clip is copied into the test's own
  // folder because the commands name it relatively, as clip.mp4, and run from there.
  void SetUp() override {
    if (!fs::exists(testing::backend_path())) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
    fs::copy_file(testing::video_with_audio(), dir_ / "clip.mp4");
    testing::write_stand_in(dir_ / "bin", "ffmpeg",
                            "echo run >> '" + (dir_ / "ffmpeg-runs").string() + "'\nexec " + testing::system_program("ffmpeg") + " \"$@\"");
  }
  // Takes env by value and fills in PATH and the proxy names after the caller's entries, so a test
  // can add variables such as TMPDIR but cannot replace these.
  proc::Result run(const std::vector<std::string>& args, const std::string& stage, const std::string& extra = "",
                   std::map<std::string, std::string> env = {}) {
    env["PATH"] = (dir_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // These proxies name a loopback port that is not the fake's. A backend that sent its provider
    // requests through them would miss the fake, and the expectations on answers and request
    // counts would fail.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) env[name] = "http://127.0.0.1:9";
    return testing::run_backend(args, dir_.path(), env, envelope(fake_, stage, extra));
  }
  // One line is written for each start, so the line count is the number of runs since the fixture
  // was made. GoogleTest builds a new fixture for each test, so counts never carry over.
  std::size_t ffmpeg_runs() const { return text::splitlines(testing::read_file(dir_ / "ffmpeg-runs")).size(); }

  testing::FakeHttpServer fake_;
  testing::TempDir dir_;
};

TEST_F(LocalActions, RecognitionReturnsTheServicesSegmentsAndReusesItsAudio) {
  // The answer is deliberately uneven: one end time is a string, one text has spaces around it,
  // one segment has an id and the other a speaker. The expected output below shows what each
  // becomes.
  fake_.set_default("POST", kAsrPath,
                    testing::Reply::json({{"segments", Json::array({{{"start", 0.0625}, {"end", "1.23456"},
                                                                     {"text", " Hello there. "}, {"id", 0}},
                                                                    {{"start", 1.5}, {"end", 2}, {"text", "Bye."},
                                                                     {"speaker", "A"}}})}}));
  const std::vector<std::string> args = {"--action", "asr", "--local_provider_stdin", "--input", "clip.mp4",
                                         "--output", "out", "--ori_lang", "English", "--json"};
  // Times come out as floats with at most three decimals: 0.0625 is an exact binary tie and goes
  // to the even digit, 0.062, while "1.23456" becomes 1.235 and 2 becomes 2.0. The service's id is
  // dropped, speaker is kept, and index is the position in the list.
  const char* want = R"([{"start": 0.062, "end": 1.235, "text": "Hello there.", "index": 0}, )"
                     R"({"start": 1.5, "end": 2.0, "text": "Bye.", "speaker": "A", "index": 1}])";
  // The second pass must find the audio extracted by the first, so the run count stays at 1 in
  // both. Only the extraction is reused: the service is still asked again, as the request count at
  // the end shows.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const proc::Result r = run(args, "asr");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json::dumps(result_of(r.output)), want) << r.output << r.error;
    EXPECT_EQ(ffmpeg_runs(), 1u) << "the rerun starts no FFmpeg";
  }
  // The name is computed here from the absolute path, while the command was given the relative
  // clip.mp4. Both must lead to the same entry, or the lookup would depend on how the user spelled
  // the path. The lock file stays beside the entry after the run.
  const std::string entry = local_asr_cache_name((dir_ / "clip.mp4").string());
  EXPECT_EQ(testing::names_in(dir_ / "out" / ".cache"), (std::vector<std::string>{entry, entry + ".lock"}));
  const auto parts = parts_by_name(fake_.last_request());
  // The upload carries the cache entry's name, not clip.mp4, and the language name English is sent
  // as the code en.
  EXPECT_EQ(parts.at("file").filename.value_or(""), entry);
  EXPECT_EQ(parts.at("language").data, "en");

  // No input: refused before any client exists.
  const proc::Result missing = run({"--action", "test_asr", "--local_provider_stdin", "--json"}, "asr");
  EXPECT_EQ(json::dumps(result_of(missing.output)),
            R"({"success": false, "code": "LOCAL_INPUT_INVALID", "error_code": "LOCAL_INPUT_INVALID", )"
            R"("error": "待识别的媒体文件不存在。"})");
  // Two requests are the two recognition passes, so the refused run added none.
  EXPECT_EQ(fake_.request_count(), 2u);
}

// Without --output the audio is cached under the system temporary folder,
// found as Python's tempfile finds it: a TMPDIR naming no folder is passed by.
TEST_F(LocalActions, RecognitionWithoutAnOutputFolderCachesInTheTemporaryFolder) {
  fake_.set_default("POST", kAsrPath,
                    testing::Reply::json({{"segments", Json::array({{{"start", 0}, {"end", 1}, {"text", "Hi."}}})}}));
  fs::create_directories(dir_ / "tmp");
  // TMPDIR is set but names a missing folder, and TEMP names a real one, so the search has to move
  // on to the second variable.
  const proc::Result r = run({"--action", "asr", "--local_provider_stdin", "--input", "clip.mp4", "--json"}, "asr", "",
                             {{"TMPDIR", (dir_ / "no-such-folder").string()}, {"TEMP", (dir_ / "tmp").string()}});
  EXPECT_EQ(json::dumps(result_of(r.output)), R"([{"start": 0.0, "end": 1.0, "text": "Hi.", "index": 0}])")
      << r.output << r.error;
  const std::string entry = local_asr_cache_name((dir_ / "clip.mp4").string());
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "Quorvane" / "asr_cache" / entry));
  // The missing folder must be skipped, not created on the way.
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(LocalActions, WithVocalSeparationTheVocalStemIsRecognised) {
  const fs::path exe = fs::path(QVN_BINARY_DIR) / "tools" / "qvn-backend-vocal-standin";
  fs::create_directories(dir_ / "models");
  fs::copy_file(vocal::test::standin_model(), dir_ / "models" / "vocal_standin.onnx");
  fs::create_directories(dir_ / "tmp");
  // An empty segment list is a valid answer. It keeps this test on which files are made and which
  // one is uploaded.
  fake_.set_default("POST", kAsrPath, testing::Reply::json({{"segments", Json::array()}}));
  const proc::Result r = testing::run_program(
      {exe.string(), "--action", "asr", "--local_provider_stdin", "--input", "clip.mp4", "--output", "out",
       "--vocal_separation", "TRUE", "--vocal_sep_gpu", "false", "--json"},
      dir_.path(),
      {{"QVN_MODEL_DIR", (dir_ / "models").string()}, {"TMPDIR", (dir_ / "tmp").string()},
       {"QVN_CACHE_DIR", (dir_ / "runtime-cache").string()},
       {"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")}},
      envelope(fake_, "asr"));
  const Json result = result_of(r.output);
  // With separation the result is an object holding the segments and the audio paths, not the bare
  // array of plain recognition. The check is an ASSERT because the lines after it look up members.
  ASSERT_TRUE(result.is_object()) << r.output << r.error;
  EXPECT_EQ(result["segments"], Json::array());
  EXPECT_EQ(result["original_audio_path"], "out/.cache/" + local_asr_cache_name((dir_ / "clip.mp4").string()));
  ASSERT_TRUE(result["vocals_path"].is_string()) << result;
  EXPECT_TRUE(fs::exists(dir_ / result["vocals_path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(dir_ / result["bgm_path"].get<std::string>()));
  // The uploaded file must be the vocal stem. Sending the original audio would still give the same
  // empty segments, so only the file name tells the two apart.
  EXPECT_EQ(parts_by_name(fake_.last_request()).at("file").filename.value_or(""),
            fs::path(result["vocals_path"].get<std::string>()).filename().string());
}

TEST_F(LocalActions, ABatchOfSevenCuesStreamsSevenRecordsWithinTheConcurrencyLimit) {
  // The 0.1 second delay keeps requests open long enough to overlap. With instant answers the peak
  // could stay low even without a limit.
  fake_.set_default("POST", kTtsPath, wav_reply(0.1));
  Json manifest = Json::array();
  for (int i = 0; i < 7; ++i) {
    // Cues start 0.2 seconds apart but last 0.6, so neighbours overlap: cue 0 covers 0 to 0.6 and
    // cue 1 covers 0.2 to 0.8.
    manifest.push_back({{"index", i}, {"text", "Hola número " + std::to_string(i)}, {"start", 0.2 * i}, {"end", 0.2 * i + 0.6}});
  }
  dir_.write("manifest.json", json::dumps(manifest));
  const proc::Result r = run({"--action", "generate_batch_tts", "--local_provider_stdin", "--ref", "manifest.json",
                              "--input", "clip.mp4", "--output", "voices", "--lang", "Spanish", "--json"},
                             "tts", R"("max_concurrency": 3)");
  EXPECT_EQ(r.status, 0);
  const auto partial = testing::lines_with_prefix(r.output, "[PARTIAL] ");
  EXPECT_EQ(partial.size(), 7u) << r.output;
  for (const std::string& line : partial) {
    // The prefix "[PARTIAL] " is 10 characters long, so the JSON record starts at offset 10.
    EXPECT_EQ(json::parse(std::string_view(line).substr(10))["success"], true) << line;
  }
  // Progress is the share of finished cues, rounded down: 1 of 7 is 14.28 and prints 14, 6 of 7 is
  // 85.71 and prints 85. The values must rise in this order however the concurrent cues finish.
  EXPECT_EQ(testing::lines_with_prefix(r.output, "[PROGRESS] "),
            (std::vector<std::string>{"[PROGRESS] 14", "[PROGRESS] 28", "[PROGRESS] 42", "[PROGRESS] 57",
                                      "[PROGRESS] 71", "[PROGRESS] 85", "[PROGRESS] 100"}));
  const Json result = result_of(r.output);
  EXPECT_EQ(result["success"], true) << r.output;
  EXPECT_EQ(result["success_count"], 7);
  EXPECT_EQ(result["total"], 7);
  // Results stand in manifest order, whichever cue finished first.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(result["results"][i]["audio_path"], "voices/dub_" + std::to_string(i) + ".wav");
  EXPECT_EQ(testing::names_in(dir_ / "voices"),
            (std::vector<std::string>{"dub_0.wav", "dub_1.wav", "dub_2.wav", "dub_3.wav", "dub_4.wav", "dub_5.wav",
                                      "dub_6.wav"}));
  EXPECT_LE(fake_.peak_in_flight(), 3);
  EXPECT_EQ(fake_.request_count(), 7u);
  // Concurrent cues can arrive in any order, so the first request is matched only by the text all
  // cues share.
  EXPECT_EQ(parts_by_name(fake_.requests().at(0)).at("text").data.rfind("Hola número ", 0), 0u);
}

TEST_F(LocalActions, ABatchThatFailedWholeCarriesTheFirstCuesFailure) {
  fake_.set_default("POST", kTtsPath, testing::Reply::text("queue is full", 503));
  // These cues give a duration instead of an end, and no index, so the manifest reader has to
  // accept that form too.
  dir_.write("manifest.json", R"([{"text": "uno", "start": 0, "duration": 1}, {"text": "dos", "start": 1, "duration": 1}])");
  const proc::Result r = run({"--action", "tts", "--local_provider_stdin", "--ref", "manifest.json", "--input",
                              "clip.mp4", "--output", "voices", "--json"},
                             "tts");
  const Json result = result_of(r.output);
  // Only these members are copied out for comparison, so other members of the result cannot break
  // the match. The 503 becomes LOCAL_BUSY, and the service's own body is carried as user_detail.
  EXPECT_EQ(json::dumps(Json{{"success", result["success"]},
                             {"success_count", result["success_count"]},
                             {"total", result["total"]},
                             {"error", result["error"]},
                             {"code", result["code"]},
                             {"error_code", result["error_code"]},
                             {"user_detail", result["user_detail"]},
                             {"http_status", result["http_status"]}}),
            R"({"success": false, "success_count": 0, "total": 2, "error": "本地服务请求失败（HTTP 503）。", )"
            R"("code": "LOCAL_BUSY", "error_code": "LOCAL_BUSY", "user_detail": "queue is full", "http_status": 503})")
      << r.output;
  EXPECT_EQ(testing::names_in(dir_ / "voices"), std::vector<std::string>{});
}

TEST_F(LocalActions, ASingleCueReturnsItsPathAndDuration) {
  fake_.set_default("POST", kTtsPath, wav_reply());
  const proc::Result r = run({"--action", "generate_single_tts", "--local_provider_stdin", "--text", "Hola.",
                              "--output", "cues/one.wav", "--input", "clip.mp4", "--start", "0.5", "--duration",
                              "1", "--prompt_text", "hello", "--json"},
                             "tts");
  EXPECT_EQ(json::dumps(result_of(r.output)), R"({"success": true, "audio_path": "cues/one.wav", "duration": 1.0})")
      << r.output << r.error;
  EXPECT_EQ(testing::names_in(dir_ / "cues"), std::vector<std::string>{"one.wav"});
  EXPECT_EQ(parts_by_name(fake_.last_request()).at("prompt_text").data, "hello");

  // The new default replaces the audio answer for the same path. JSON where audio is expected must
  // be refused.
  fake_.set_default("POST", kTtsPath, testing::Reply::json({{"error", "no"}}));
  const proc::Result refused = run({"--action", "generate_single_tts", "--local_provider_stdin", "--text", "Hola.",
                                    "--output", "cues/two.wav", "--input", "clip.mp4", "--start", "0.5",
                                    "--duration", "1", "--json"},
                                   "tts");
  const Json failure = result_of(refused.output);
  EXPECT_EQ(failure["code"], "LOCAL_RESPONSE_INVALID");
  EXPECT_EQ(failure["error"], "本地语音服务返回了文本而不是音频。");
  // The refused cue leaves no two.wav behind, and the earlier one.wav is untouched.
  EXPECT_EQ(testing::names_in(dir_ / "cues"), std::vector<std::string>{"one.wav"});
}

}  // namespace
}  // namespace qvn::local_providers
