/*
 * Checks the preview at two levels: directly on a plan built in memory, and through the backend
 * program run as a separate process. The in-memory tests compare key order, derived seconds and
 * totals with the plan, and check that bad strategies are refused before anything is written. The
 * process tests put a logging wrapper in front of FFmpeg, so the number of decodes, the entries in
 * the prepared cache and the leftover work directories can all be counted. Each test works in its
 * own temporary directory, which the backend also gets as its working and cache location.
 */
#include "advanced/timeline_preview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "base/process.h"
#include "testing/audio.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "timeline/render_timeline.h"

namespace qvn::advanced {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Names come out in the object's own iteration order, so comparing the vectors checks the order as
// well as the set of keys.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Cue 0 has 3 s of samples for a 1 s slot and the next cue starts at 2.5 s, so it can't fit. Cue 1
// has 1 s of samples for a 1.5 s slot. The 8 s source at 30 fps makes 240 frames, leaving a
// stretch of video after the last cue for the tail chunk.
timeline::TimelinePlan two_cue_plan() {
  // Cue 0 overruns into borrowing and stretch; cue 1 fits; video runs on.
  std::vector<timeline::TimelineCueInput> cues = {
      {0, 1.0, 2.0, 44100 * 3, "hello"},
      {1, 2.5, 4.0, 44100, ""},
  };
  return timeline::build_timeline_plan(cues, 8.0, 30, 44100, 2, 500);
}

TEST(TimelinePreview, SerialisesEveryKeyInOrder) {
  const timeline::TimelinePlan plan = two_cue_plan();
  const Json preview = _serialize_timeline_plan(plan);
  EXPECT_EQ(keys(preview), (std::vector<std::string>{"fps", "sample_rate", "source_duration", "output_duration",
                                                     "source_total_frames", "total_frames", "total_samples",
                                                     "guard_frames", "max_leading_borrow_frames",
                                                     "borrowed_leading_frames", "stretched_frames", "cues", "chunks"}));
  ASSERT_EQ(preview["cues"].size(), plan.cues.size());
  ASSERT_EQ(preview["chunks"].size(), plan.chunks.size());
  EXPECT_EQ(keys(preview["cues"][0]),
            (std::vector<std::string>{"index", "text", "source_start", "source_end", "source_start_frame",
                                      "source_end_frame", "visual_start", "visual_end", "visual_start_frame",
                                      "visual_end_frame", "audio_start", "audio_end", "audio_start_sample",
                                      "audio_end_sample", "audio_samples", "leading_borrow_frames", "stretch_frames"}));
  EXPECT_EQ(keys(preview["chunks"][0]),
            (std::vector<std::string>{"kind", "source_start", "source_end", "source_start_frame", "source_end_frame",
                                      "output_start", "output_end", "output_start_frame", "output_end_frame",
                                      "cue_index", "stretch_frames"}));

  EXPECT_EQ(preview["fps"], 30);
  EXPECT_EQ(preview["sample_rate"], 44100);
  EXPECT_EQ(preview["source_total_frames"], 240);
  EXPECT_EQ(preview["source_duration"].get<double>(), 8.0);
  // One frame at 30 fps lasts 44100 / 30 = 1470 samples, so the audio must end exactly on a frame
  // boundary.
  EXPECT_EQ(preview["total_samples"], preview["total_frames"].get<std::int64_t>() * 1470);
  EXPECT_EQ(preview["output_duration"].get<double>(), preview["total_frames"].get<std::int64_t>() / 30.0);
  EXPECT_EQ(preview["guard_frames"], 2);
  // The 500 passed to the planner is a time in milliseconds: 500 * 30 / 1000 = 15 frames.
  EXPECT_EQ(preview["max_leading_borrow_frames"], 15);
  // The totals are added up again from the plan, independently of the serialiser's own sums.
  std::int64_t borrowed = 0, stretched = 0;
  for (std::size_t i = 0; i < plan.cues.size(); ++i) {
    const timeline::PlannedCue& cue = plan.cues[i];
    const Json& c = preview["cues"][i];
    borrowed += cue.leading_borrow_frames;
    stretched += cue.stretch_frames;
    EXPECT_EQ(c["index"], cue.index);
    EXPECT_EQ(c["text"], cue.text);
    // Exact comparison of doubles is intended: both sides are the correctly rounded quotient of
    // the same small integers, so no tolerance is needed.
    EXPECT_EQ(c["visual_start"].get<double>(), cue.visual_start_frame / 30.0);
    EXPECT_EQ(c["visual_end"].get<double>(), cue.visual_end_frame / 30.0);
    EXPECT_EQ(c["audio_start"].get<double>(), cue.audio_start_sample / 44100.0);
    EXPECT_EQ(c["audio_end"].get<double>(), cue.audio_end_sample / 44100.0);
    EXPECT_EQ(c["audio_samples"], cue.audio_samples);
    EXPECT_EQ(c["stretch_frames"], cue.stretch_frames);
  }
  // Without borrowing and stretch in the plan, the two total checks below would pass on zeros and
  // prove nothing.
  EXPECT_GT(borrowed, 0);
  EXPECT_GT(stretched, 0);
  EXPECT_EQ(preview["borrowed_leading_frames"], borrowed);
  EXPECT_EQ(preview["stretched_frames"], stretched);

  // Gap and tail chunks carry a null cue index and no stretch.
  const Json& tail = preview["chunks"].back();
  EXPECT_EQ(tail["kind"], "tail");
  EXPECT_TRUE(tail["cue_index"].is_null());
  EXPECT_EQ(tail["stretch_frames"], 0);
  EXPECT_EQ(tail["output_end_frame"], preview["total_frames"]);
  EXPECT_EQ(tail["output_end"].get<double>(), tail["output_end_frame"].get<std::int64_t>() / 30.0);
  // Guards the loop against passing on a plan that holds no cue chunk at all.
  bool saw_cue = false;
  for (const Json& chunk : preview["chunks"]) {
    if (chunk["kind"] == "cue") {
      saw_cue = true;
      EXPECT_TRUE(chunk["cue_index"].is_number_integer());
    } else {
      EXPECT_TRUE(chunk["cue_index"].is_null());
    }
  }
  EXPECT_TRUE(saw_cue);
  // Only numbers, texts, lists, maps and null: the text form is plain JSON.
  EXPECT_TRUE(json::is_strict_json(preview));
}

// The cache variable points to a directory that doesn't exist yet, so a workspace opened too early
// would show up there.
TEST(TimelinePreview, RefusesStrategiesWithoutAPlanBeforeTouchingFiles) {
  testing::TempDir dir;
  testing::ScopedEnv cache("QVN_CACHE_DIR", (dir / "cache").string());
  struct Case {
    std::string strategy, error;
  };
  // The empty name shares its message with auto_speedup, while an unknown name is repeated at the
  // end of its message.
  for (const Case& c : std::vector<Case>{
           {"auto_speedup", "自动加速不使用高级时间计划，无法生成该模式的时间预演"},
           {"", "自动加速不使用高级时间计划，无法生成该模式的时间预演"},
           {"slow_motion", "不支持的高级渲染策略: slow_motion"},
       }) {
    try {
      // The video doesn't exist either, so a check made after the preparation had started would
      // surface as a different error.
      build_render_timeline_preview("none.mp4", Json::array(), c.strategy, 1.2, (dir / "prepared").string());
      ADD_FAILURE() << c.strategy;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "cache"));
  EXPECT_FALSE(fs::exists(dir / "prepared"));
}

// The preview as the shell asks for it, with every FFmpeg run counted by a
// wrapper put first on PATH in front of the real FFmpeg.
class PreviewBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running, so the tests below can assume
    // the program exists.
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
    // The wrapper appends its arguments as one line to the log and then replaces itself with the
    // real program, so output and exit status are unchanged and the line count equals the number
    // of runs.
    testing::write_stand_in(dir_ / "bin", "ffmpeg",
                            "echo \"$@\" >> '" + (dir_ / "ffmpeg-runs.log").string() + "'\nexec /usr/bin/ffmpeg \"$@\"");
    testing::write_pcm16_wav(dir_ / "a.wav", testing::sine(0.6, 500, 0.5, 1), 1);
    testing::write_pcm16_wav(dir_ / "long.wav", testing::sine(2.2, 700, 0.5, 2), 2);
  }
  // Runs the backend inside the temporary directory, which is why segments and options can use
  // bare names such as a.wav and prepared. The extra arguments come last, and the tests rely on a
  // repeated option such as --strategy or --input overriding the default given here.
  proc::Result run(const std::vector<std::string>& extra, const Json& segments) {
    fs::path ref = dir_ / "segments.json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the backend reads it.
    std::ofstream(ref) << json::dumps(segments);
    std::vector<std::string> args = {"--action", "render_timeline_preview", "--input", video_.string(),
                                     "--ref", ref.string(), "--strategy", "freeze_frame", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    // getenv returns null when PATH is unset, and building a string from null is undefined, hence
    // the fallback.
    const char* path = std::getenv("PATH");
    return testing::run_backend(args, dir_.path(),
                                {{"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin")},
                                 {"QVN_CACHE_DIR", (dir_ / "cache").string()}});
  }
  // A log that doesn't exist yet fails the first read and counts as 0 runs. The log grows over the
  // backend calls of a test until it is removed.
  std::size_t ffmpeg_runs() const {
    std::ifstream log(dir_ / "ffmpeg-runs.log");
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) ++n;
    return n;
  }
  std::vector<std::string> work_left() const {
    std::vector<std::string> out;
    // The recursive iterator throws on a missing directory, and the backend may stop before it
    // creates the cache.
    if (!fs::exists(dir_ / "cache")) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "cache")) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test
      // on the entry's own name.
      if (e.path().filename().string().rfind("job-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  // The second segment's slot is 0.8 s and its file is much longer, which is what brings out the
  // estimated speed-up.
  Json segments() const {
    return Json::array({{{"start", 0.4}, {"end", 1.0}, {"path", "a.wav"}, {"text", "one"}},
                        {{"start", 1.6}, {"end", 2.4}, {"path", "long.wav"}, {"text", "two"}}});
  }
  fs::path exe_ = testing::backend_path();
  fs::path video_ = testing::video_with_audio();
  testing::TempDir dir_;
};

// Three runs share one cache directory: the first fills it, the second must answer from it, and
// the third changes only the strategy.
TEST_F(PreviewBinary, AnswersThePlanAndReusesPreparedCues) {
  auto first = run({"--prepared_cache", "prepared"}, segments());
  ASSERT_EQ(first.status, 0) << first.error;
  Json result = testing::result_of(first.output);
  // The backend puts its success flag in front of the plan's keys, so the expected list is the
  // serialiser's own order with one name added.
  std::vector<std::string> top = keys(result);
  ASSERT_FALSE(top.empty()) << first.output;
  EXPECT_EQ(top, (std::vector<std::string>{"success", "fps", "sample_rate", "source_duration", "output_duration",
                                           "source_total_frames", "total_frames", "total_samples", "guard_frames",
                                           "max_leading_borrow_frames", "borrowed_leading_frames", "stretched_frames",
                                           "cues", "chunks"}));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["source_total_frames"], 60);  // 2 s on the 30 fps clock
  EXPECT_EQ(result["cues"].size(), 2u);
  EXPECT_EQ(ffmpeg_runs(), 2u) << "each cue decoded once";
  EXPECT_EQ(testing::names_in(dir_ / "prepared").size(), 2u);
  EXPECT_NE(first.output.find("（预演：只估算不重编码）"), std::string::npos) << "the speed-up is only estimated";

  // The same cache again: no cue is decoded, the answer is the same.
  auto second = run({"--prepared_cache", "prepared"}, segments());
  // The log still holds the first run's two lines, so an unchanged count means that the second run
  // decoded nothing.
  EXPECT_EQ(ffmpeg_runs(), 2u) << second.output;
  EXPECT_EQ(testing::result_of(second.output), result);
  // The strategy only allows the preview: rife plans the same timeline.
  auto rife = run({"--prepared_cache", "prepared", "--strategy", "rife"}, segments());
  EXPECT_EQ(testing::result_of(rife.output), result);
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(work_left().empty()) << work_left().front();
}

// Each case must end in an object with just success and error, and the exact number of cache
// entries and decodes shows how far the preparation got.
TEST_F(PreviewBinary, BadInputGetsItsErrorAndWritesNothing) {
  const fs::path audio_only = testing::cached_media(
      "advanced-audio-only.m4a", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=220:sample_rate=44100:duration=4", "-c:a", "aac", "{out}"});
  struct Case {
    const char* name;
    Json segments;
    std::vector<std::string> extra;
    std::string error_prefix;
    // Overlaps show only once the speech is measured; its prepared cue is
    // a sound cache entry.
    bool prepares = false;
  };
  const std::vector<Case> cases = {
      {"not a list", Json::object({{"segments", segments()}}), {}, "配音片段列表必须是 JSON 数组"},
      {"cue without audio", Json::array({{{"start", 0.5}, {"end", 1.0}, {"text", "x"}}}), {}, "TTS 音频不存在: None"},
      {"overlapping cues",
       Json::array({{{"start", 0.4}, {"end", 1.2}, {"path", "a.wav"}}, {{"start", 1.0}, {"end", 1.5}, {"path", "a.wav"}}}),
       {},
       "cue 1 overlaps cue 0; overlapping subtitle/TTS cues are not supported by advanced rendering", true},
      {"source without video", segments(), {"--input", audio_only.string()}, "无法核验视频帧数: 缺少视频流"},
      {"default strategy", segments(), {"--strategy", "auto_speedup"}, "自动加速不使用高级时间计划，无法生成该模式的时间预演"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = {"--prepared_cache", "prepared"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto r = run(extra, c.segments);
    Json result = testing::result_of(r.output);
    EXPECT_EQ(keys(result), (std::vector<std::string>{"success", "error"})) << c.name << r.output;
    // Only the beginning is compared, since some messages may go on with details.
    EXPECT_EQ(result.value("error", "").rfind(c.error_prefix, 0), 0u) << c.name << ": " << result.value("error", "");
    // The directory is listed only if it exists, as most of these cases stop before creating it.
    const std::size_t entries = fs::exists(dir_ / "prepared") ? testing::names_in(dir_ / "prepared").size() : 0;
    EXPECT_EQ(entries, c.prepares ? 1u : 0u) << c.name;
    EXPECT_EQ(ffmpeg_runs(), c.prepares ? 1u : 0u) << c.name;
    EXPECT_TRUE(work_left().empty()) << c.name;
    // The cases share one fixture, so the cache and the log are cleared to let the next case count
    // from zero. Neither call fails when its target is missing.
    fs::remove_all(dir_ / "prepared");
    fs::remove(dir_ / "ffmpeg-runs.log");
  }
}

}  // namespace
}  // namespace qvn::advanced
