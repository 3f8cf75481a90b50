// The synthesis actions through the built backend, as the shell runs it,
// against the TTS proxy fake named in the environment.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/sound_file.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/tts_proxy_fake.h"
#include "tts/errors.h"
#include "tts/tts_test_util.h"

namespace qvn::tts {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::TtsProxyFake;

// Runs the real executable in a temporary folder, with its provider calls directed to the fake
// through the environment. GoogleTest builds a new fixture for each test, so files and recorded
// calls never carry over from one to the next.
class SynthesisActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test starts a missing
    // executable.
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
  }
  struct Run {
    std::string out;
    Json result;
    std::vector<std::pair<Json, int>> stream;  // each [PARTIAL] line with the [PROGRESS] after it
  };
  // Runs one action to its end and splits its output into the final result and the streamed pairs.
  // Exit status 0 is expected even where a test wants a failure: that is told by "success" in the
  // result, not by the status.
  Run run(const std::string& action, std::vector<std::string> args) {
    args.insert(args.begin(), {"--action", action, "--json"});
    proc::Result r = testing::run_backend(args, dir_.path(), fake_.environment());
    EXPECT_EQ(r.status, 0) << r.error;
    Run out{r.output, testing::result_of(r.output), {}};
    const std::vector<std::string> lines = testing::output_lines(r.output);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("[PARTIAL] ", 0) != 0) {
        // rfind with position 0 tests the prefix alone, giving 0 or npos. A line other than
        // [PARTIAL] must therefore be [PROGRESS] exactly when the line before it is [PARTIAL]; the
        // first line has none before it.
        EXPECT_EQ(lines[i].rfind("[PROGRESS] ", 0),
                  i > 0 && lines[i - 1].rfind("[PARTIAL] ", 0) == 0 ? 0u : std::string::npos)
            << "a percentage follows each result line and nothing else";
        continue;
      }
      EXPECT_LT(i + 1, lines.size());
      // EXPECT_LT records a failure but does not stop, so this break is what prevents reading past
      // the last line.
      if (i + 1 >= lines.size()) break;
      EXPECT_EQ(lines[i + 1].rfind("[PROGRESS] ", 0), 0u) << lines[i + 1];
      // 10 and 11 are the lengths of the two prefixes with their space. stoi stops at the first
      // character after the digits, and throws if there is no number.
      out.stream.push_back({json::parse(lines[i].substr(10)), std::stoi(lines[i + 1].substr(11))});
    }
    return out;
  }
  std::string manifest(const Json& document) { return dir_.write("manifest.json", json::dumps(document)).string(); }
  // Percentages may repeat but not fall, and the last must be 100. Needs at least one cue, since
  // with none last stays 0. A failed ASSERT leaves only this helper; the calling test goes on.
  static void expect_rising_to_100(const Run& r, std::size_t cues) {
    ASSERT_EQ(r.stream.size(), cues);
    int last = 0;
    for (const auto& [result, percent] : r.stream) {
      EXPECT_GE(percent, last);
      last = percent;
    }
    EXPECT_EQ(last, 100);
    ASSERT_TRUE(r.result.contains("results")) << r.out;
    ASSERT_EQ(r.result["results"].size(), cues);
    // Compared position by position, so the final list must keep the order in which the cues were
    // streamed.
    for (std::size_t i = 0; i < cues; ++i) EXPECT_EQ(r.result["results"][i], r.stream[i].first);
  }

  fs::path exe_ = testing::backend_path();
  testing::TempDir dir_;
  TtsProxyFake fake_;
  const std::string source_ = test::source_audio().string();
};

TEST_F(SynthesisActions, ABatchStreamsEveryCueAndKeepsWithinTheWorkerCap) {
  testing::Reply slow = TtsProxyFake::mp3();
  // Holding every answer back keeps requests open long enough to overlap, which gives the peak
  // count something to measure.
  slow.delay_before_head = 0.4;
  fake_.set_default(TtsProxyFake::INDEXTTS2, slow);
  Json tasks = Json::array();
  // Indexes start at 10 so that file names and segment ids show whether they come from the cue's
  // index or its place in the list: the last cue is dub_15, not dub_5.
  for (int i = 0; i < 6; ++i)
    tasks.push_back(
        Json{{"index", 10 + i}, {"text", "第" + std::to_string(i) + "句"}, {"start", 1 + i}, {"duration", 2}});
  // The batch size of 20 exceeds the six tasks, so the announced worker count is 6.
  const Run r = run("generate_batch_tts",
                    {"--ref", manifest(tasks), "--input", source_, "--output", "voices", "--batch_size", "20", "--lang",
                     "Chinese", "--progress_tag", "t1", "--usage_video_id", "v1", "--usage_run_id", "run-9"});
  expect_rising_to_100(r, 6);
  EXPECT_EQ(r.result["success"], true);
  EXPECT_EQ(r.result["success_count"], 6);
  EXPECT_EQ(r.result["total"], 6);
  for (const Json& res : r.result["results"]) {
    EXPECT_EQ(res["tag"], "t1");
    EXPECT_GT(fs::file_size(dir_ / res["audio_path"].get<std::string>()), 1000u);
  }
  EXPECT_TRUE(fs::exists(dir_ / "voices" / "dub_15.wav"));
  EXPECT_NE(r.out.find("[BatchTTS] Starting 6 tasks with 6 concurrent workers...\n"), std::string::npos);
  EXPECT_NE(r.out.find("[BatchTTS] Complete: 6/6 succeeded.\n"), std::string::npos);
  EXPECT_LE(fake_.peak_in_flight(), 10);
  const auto calls = fake_.calls(TtsProxyFake::INDEXTTS2);
  ASSERT_EQ(calls.size(), 6u);
  // Workers start in cue order, but a loaded machine may deliver a later one first.
  std::set<std::string> segment_ids;
  for (const auto& call : calls) {
    // The ids are gathered in a set because arrival order may vary. With the count of six calls
    // above, equality with six distinct ids also shows that no cue was sent twice.
    segment_ids.insert(call.body()["usage_segment_id"].get<std::string>());
    EXPECT_FALSE(call.authorization()) << "no session token was given";
  }
  EXPECT_EQ(segment_ids, (std::set<std::string>{"run-9:segment:10", "run-9:segment:11", "run-9:segment:12",
                                                 "run-9:segment:13", "run-9:segment:14", "run-9:segment:15"}));
  // Submissions are spaced: the first requests do not arrive at once.
  EXPECT_GT(calls.back().arrived - calls.front().arrived, 1.0);
}

// Follows a refused reference through its rebuild: cue 0 leads for S1 and cue 1 for S2, and the
// remaining S1 cues come after them. The refusal costs one extra request, so four cues make five.
TEST_F(SynthesisActions, VoiceCloneRunsLeadersFirstAndRebuildsARefusedSpeakerOnce) {
  testing::Reply slow = TtsProxyFake::mp3();
  slow.delay_before_head = 0.3;
  fake_.set_default(TtsProxyFake::VCLONE, slow);
  fake_.enqueue(TtsProxyFake::VCLONE, TtsProxyFake::too_short(400));  // the first leader's reference
  // S1 has three reference cues of 8 s. The first two give 16 s, past the 12 s target, which
  // leaves the third for the rebuild: 24 s. S2 has no duration, so its length is 11 - 5 = 6 s,
  // above the 5 s minimum. Cue 3 lasts 6 s because it is cloned from its own audio.
  const Json document = {{"schemaVersion", 2},
                         {"synthesisTasks",
                          {{{"index", 0}, {"text", "a"}, {"speaker", "S1"}, {"start", 1}, {"duration", 1}},
                           {{"index", 1}, {"text", "b"}, {"speaker", "S2"}, {"start", 2}, {"duration", 1}},
                           {{"index", 2}, {"text", "c"}, {"speaker", "S1"}, {"start", 3}, {"duration", 1}},
                           {{"index", 3},
                            {"text", "d"},
                            {"speaker", "S1"},
                            {"start", 4},
                            {"duration", 6},
                            {"reference_source", "selected-original"}}}},
                         {"referenceTasks",
                          {{{"speaker", "S1"}, {"start", 1}, {"duration", 8}},
                           {{"speaker", "S1"}, {"start", 10}, {"duration", 8}},
                           {{"speaker", "S1"}, {"start", 20}, {"duration", 8}},
                           {{"speaker", "S2"}, {"start", 5}, {"end", 11}}}}};
  const Run r = run("tts", {"--ref", manifest(document), "--input", source_, "--output", "voices", "--tts_service",
                            "vclone", "--lang", "English"});
  expect_rising_to_100(r, 4);
  EXPECT_EQ(r.result["success_count"], 4);
  EXPECT_EQ(r.stream[0].first["index"], 0) << "leaders first";
  // Cue 0 takes two requests and is still reported ahead of cue 1, so the leaders' results are
  // expected in cue order rather than by who finishes first.
  EXPECT_EQ(r.stream[1].first["index"], 1);
  EXPECT_NE(r.out.find("[BatchTTS] VClone concurrency capped from 4 to 2.\n"), std::string::npos);
  EXPECT_NE(r.out.find("[VClone] speaker S1: reference 16.0s from 2 segment(s)\n"), std::string::npos);
  const std::string rebuild =
      "[VClone] speaker S1: reference rejected as too short, rebuilding from all 3 reference cue(s)\n";
  ASSERT_NE(r.out.find(rebuild), std::string::npos);
  // Equal first and last positions mean that the message occurs once.
  EXPECT_EQ(r.out.find(rebuild), r.out.rfind(rebuild)) << "rebuilt once";
  std::vector<double> s1;
  for (const std::string& name : test::files_starting(dir_ / "voices", "vcref_spk_S1_")) {
    s1.push_back(sound::duration_seconds((dir_ / "voices" / name).string()));
  }
  // File names end in random hex digits and say nothing about age, so the lengths are sorted: the
  // first reference is the shorter, the rebuilt one the longer. Both files stay in the folder.
  std::sort(s1.begin(), s1.end());
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_NEAR(s1[0], 16.0, 0.002);
  EXPECT_NEAR(s1[1], 24.0, 0.002);
  EXPECT_EQ(fake_.calls(TtsProxyFake::VCLONE).size(), 5u);  // S1 twice as leader, S2, S1 again, the own-audio cue
  EXPECT_LE(fake_.peak_in_flight(), 2);
}

// A batch stopped while it converts leaves no partial WAV under a final
// name: each cue's file is whole or absent, and no temporary stays.
TEST_F(SynthesisActions, AStoppedBatchLeavesOnlyCompleteWavs) {
  // Ten minutes of speech: its conversion takes long enough to be caught.
  constexpr double kSeconds = 600;
  // At 8 kbit/s ten minutes take about 600 kB, so the reply is sent quickly while decoding it
  // still yields 600 s of samples.
  const fs::path long_mp3 = testing::cached_media(
      "tts-10min-8k.mp3", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=300:sample_rate=24000:duration=600", "-ac", "1", "-c:a", "libmp3lame",
                           "-b:a", "8k", "-f", "mp3", "{out}"});
  testing::Reply reply;
  reply.body = testing::read_file(long_mp3);
  reply.headers.push_back({"Content-Type", "audio/mpeg"});
  fake_.set_default(TtsProxyFake::INDEXTTS2, reply);
  Json tasks = Json::array();
  for (int i = 0; i < 6; ++i) tasks.push_back(Json{{"index", i}, {"text", "句子"}, {"start", 1}, {"duration", 2}});

  // The stop has to come in the middle of the run, so the batch is started in the background
  // instead of through run, which returns only when the process has ended.
  testing::BackgroundOptions options;
  options.cwd = dir_.path().string();
  options.env_overrides = fake_.environment();
  options.env_overrides["QVN_LOG_DIR"] = (dir_ / "logs").string();
  testing::BackgroundProcess batch({exe_.string(), "--action", "generate_batch_tts", "--json", "--ref", manifest(tasks),
                                    "--input", source_, "--output", "voices", "--batch_size", "6", "--lang",
                                    "Chinese"},
                                   options);
  // The first [PARTIAL] line is the moment to stop: one cue is finished, which the count at the
  // end relies on, while others may still be converting.
  const std::string seen = batch.read_until("[PARTIAL] ", std::chrono::seconds(120));
  ASSERT_NE(seen.find("[PARTIAL] "), std::string::npos) << seen;
  batch.signal(SIGTERM);
  // Output is drained before waiting, so the process cannot hang on a full pipe. The folder is
  // read only after it has ended, when no file can change any more.
  batch.read_all();
  batch.wait();

  std::size_t complete = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "voices")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with("_ref.wav")) continue;  // the cue's reference clip, cut from the source
    // Anything not named as a final result fails here, including a temporary MP3 or a WAV under a
    // working name.
    ASSERT_TRUE(name.rfind("dub_", 0) == 0 && name.ends_with(".wav")) << "left behind: " << name;
    sound::Info info;
    ASSERT_NO_THROW(info = sound::info(e.path().string())) << name << " is no WAV (" << fs::file_size(e.path())
                                                           << " bytes)";
    EXPECT_EQ(info.samplerate, 24000);
    // A readable header does not prove that the samples are all there, so the frames are counted
    // too: 600 s at 24000 Hz is 14,400,000 frames, give or take one second.
    EXPECT_NEAR(static_cast<double>(info.frames) / 24000, kSeconds, 1.0) << name << " is cut short";
    ++complete;
  }
  EXPECT_GE(complete, 1u) << "the cue reported before the stop";
}

// With serial synthesis the first cue alone reaches the provider. Its quota refusal ends the
// batch, and the other two cues get the same code without a request: one call, three results.
TEST_F(SynthesisActions, ABatchRefusedForQuotaStopsAndCarriesTheCode) {
  fake_.enqueue(TtsProxyFake::INDEXTTS2, TtsProxyFake::quota(Json(""), std::nullopt));
  Json tasks = Json::array();
  for (int i = 0; i < 3; ++i) tasks.push_back(Json{{"index", i}, {"text", "x"}, {"start", 1}, {"duration", 1}});
  const Run r = run("generate_batch_tts",
                    {"--ref", manifest(tasks), "--input", source_, "--output", "v", "--force_serial_tts", "TRUE"});
  expect_rising_to_100(r, 3);
  EXPECT_EQ(fake_.calls().size(), 1u);
  // The results are copied from the run itself, so this comparison covers the other members; the
  // cues' codes are checked separately below. Comparing dumps also fixes the order of the members.
  Json expected = {{"success", false}, {"results", r.result["results"]}, {"success_count", 0},
                   {"total", 3},       {"error", DEFAULT_QUOTA_MESSAGE}, {"code", "QUOTA_EXCEEDED"}};
  EXPECT_EQ(json::dumps(r.result), json::dumps(expected));
  for (const Json& res : r.result["results"]) EXPECT_EQ(res["code"], "QUOTA_EXCEEDED");

  // The manifest is well formed apart from its version, so the error comes from the version check
  // and not from a missing list.
  dir_.write("v2.json", R"({"schemaVersion": 1, "synthesisTasks": [], "referenceTasks": []})");
  EXPECT_EQ(json::dumps(run("tts", {"--ref", "v2.json"}).result),
            R"({"success": false, "error": "Unsupported batch TTS manifest version"})");
}

TEST_F(SynthesisActions, OneCueGivesItsFileOrACodedFailure) {
  const std::vector<std::string> cue = {"--text", "Hello", "--input", source_, "--start", "1"};
  // Copies the shared arguments on each call, so options of one run do not leak into the next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = cue;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // 3.2 s of the cue's own speech is refused before any request.
  Run too_short =
      run("generate_single_tts", with({"--duration", "3.2", "--tts_service", "vclone", "--output", "a/dub.wav"}));
  EXPECT_EQ(json::dumps(too_short.result),
            json::dumps(Json{{"success", false},
                             {"code", VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE},
                             {"error", VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR}}));
  EXPECT_NE(too_short.out.find("[VClone] cue has only 3.2s real reference speech"), std::string::npos);
  // 3.2 s lies below the 5 s minimum, and the refusal is local: the fake has recorded nothing up
  // to here.
  EXPECT_TRUE(fake_.calls().empty());

  // Into a folder that does not exist yet; the path is reported as given.
  Run ok =
      run("generate_single_tts", with({"--duration", "2", "--output", "new/dub_1.wav", "--usage_video_id", "v",
                                       "--usage_run_id", "r", "--usage_segment_id", "seg-1", "--prompt_text", "p"}));
  ASSERT_EQ(ok.result["success"], true) << ok.out;
  EXPECT_EQ(ok.result["audio_path"], "new/dub_1.wav");
  // The duration reported is that of the audio received, about 0.5 s, not the 2 s of the cue.
  EXPECT_NEAR(ok.result["duration"].get<double>(), 0.5, 0.05);
  // The reference clip is placed beside the output, named after it with _ref added.
  EXPECT_TRUE(fs::exists(dir_ / "new" / "dub_1_ref.wav"));
  const Json body = fake_.calls(TtsProxyFake::INDEXTTS2).back().body();
  EXPECT_EQ(body["usage_segment_id"], "seg-1");
  EXPECT_EQ(body["prompt_text"], "p");

  // A fixed reference that does not exist is reported with its own code; the cue's own audio does
  // not take its place.
  EXPECT_EQ(json::dumps(run("generate_single_tts",
                            with({"--duration", "2", "--output", "b.wav", "--fixed_reference_audio", "missing.wav"}))
                            .result),
            json::dumps(Json{{"success", false},
                             {"code", FIXED_REFERENCE_AUDIO_INVALID_CODE},
                             {"error", FIXED_REFERENCE_AUDIO_INVALID_ERROR}}));
  // This failure carries neither code nor error, and comparing the whole text would reveal either.
  EXPECT_EQ(
      json::dumps(
          run("generate_single_tts", with({"--duration", "2", "--output", "c.wav", "--lang", "Japanese"})).result),
      R"({"success": false})");
  // Queued just before the run that is meant to receive it, so the successful runs above get the
  // default reply.
  fake_.enqueue(TtsProxyFake::INDEXTTS2, TtsProxyFake::quota(Json("额度不足"), std::nullopt));
  const Json quota = run("generate_single_tts", with({"--duration", "2", "--output", "d.wav"})).result;
  EXPECT_EQ(quota["code"], "QUOTA_EXCEEDED");
  // Searched for rather than compared whole, so the provider's message may stand inside a longer
  // text.
  EXPECT_NE(quota["error"].get<std::string>().find("额度不足"), std::string::npos);
}

}  // namespace
}  // namespace qvn::tts
