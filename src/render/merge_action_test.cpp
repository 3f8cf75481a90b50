/*
 * Checks the merge action at two levels. The first tests call the volume and message helpers
 * directly with edge values. The MergeBinary tests run the built backend as a child process in a
 * temporary folder, with generated media, then read its result object, its log lines and the
 * produced video. The fixture points TMPDIR into that same folder, so that scratch files left
 * behind by a run can be found at the end.
 */
#include "render/merge_action.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "base/json.h"
#include "base/process.h"
#include "testing/audio.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace qvn::render {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::result_of;

TEST(MergeAction, DubbingVolume) {
  struct Case {
    double requested, volume;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The limits 0.5 and 3.0 pass through unchanged, and the infinities land on the limit of their
  // side. Exact comparison works because the function returns a constant or its own argument.
  for (Case c : std::vector<Case>{{0, 1.2}, {5, 3.0}, {0.2, 0.5}, {-1, 0.5}, {2.5, 2.5}, {0.5, 0.5}, {3.0, 3.0},
                                  {std::nan(""), 0.5}, {inf, 3.0}, {-inf, 0.5}}) {
    EXPECT_EQ(dubbing_volume(c.requested), c.volume) << c.requested;
  }
}

TEST(MergeAction, LongFailuresKeepTheirLastTenLines) {
  auto lines = [](int n, std::size_t width, const char* sep = "\n") {
    std::string s;
    // A line is width characters long, the last three being its number, so width must be at least
    // 3 and n at most 999.
    for (int i = 1; i <= n; ++i) s += (i > 1 ? sep : "") + std::string(width - 3, 'x') + fmt::format("{:03}", i);
    return s;
  };
  std::string exactly_600 = std::string(600, 'e');
  EXPECT_EQ(trim_merge_failure(exactly_600), exactly_600);
  EXPECT_EQ(trim_merge_failure(std::string(200, 'e') + "失败"), std::string(200, 'e') + "失败");
  // 600 characters of Chinese are more than 600 bytes and still whole.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "错";
  EXPECT_EQ(trim_merge_failure(wide), wide);

  std::string thirty = lines(30, 20);  // 30 x 20 + 29 breaks = 629 characters
  // The first 20 lines take 20 characters and a break, 420 in total; the 209 characters left are
  // ten lines and nine breaks.
  std::string last_ten = lines(30, 20).substr(20 * 21);
  EXPECT_EQ(trim_merge_failure(thirty), last_ten + "\n[... 30 lines total, showing last 10]");
  // Over the limit but with a single line: there is nothing to cut, so the text stays whole and
  // just gains the count.
  std::string one_line(700, 'o');
  EXPECT_EQ(trim_merge_failure(one_line), one_line + "\n[... 1 lines total, showing last 10]");
  // Every line boundary counts, a final break adds no line.
  std::string mixed = std::string(300, 'a') + "\r\n" + std::string(300, 'b') + "\u2028c\x1c" + "d\n";
  // 607 characters exceed the limit, yet four lines are fewer than ten, so the lot is kept. The
  // carriage return and newline count as one break, and U+2028 and \x1c come out as plain
  // newlines.
  EXPECT_EQ(trim_merge_failure(mixed),
            std::string(300, 'a') + "\n" + std::string(300, 'b') + "\nc\nd\n[... 4 lines total, showing last 10]");
}

// The built backend as the shell runs it.
class MergeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
    // Has to exist before a run, since TMPDIR points at it and leftovers() lists it.
    fs::create_directories(dir_ / "tmp");
  }
  proc::Result run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.push_back("--json");
    // Set after the caller's variables, so a test cannot redirect the scratch folder by accident.
    env["TMPDIR"] = (dir_ / "tmp").string();
    return testing::run_backend(args, dir_.path(), env);
  }
  fs::path write_segments(const Json& segments) {
    fs::path p = dir_ / "segments.json";
    // The temporary stream closes at the end of this statement, so the list is on disk before the
    // backend starts. A second call in the same test overwrites the file that the first returned
    // path names.
    std::ofstream(p) << json::dumps(segments);
    return p;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      // rfind with position 0 tests for a prefix. Below the test folder just these two name
      // patterns count as leftovers, because inputs and results lie there too.
      if (name.rfind(".qvn-", 0) == 0 || name.rfind("_", 0) == 0) out.push_back(e.path().string());
    }
    // In the scratch folder anything counts, whatever its name.
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) out.push_back(e.path().string());
    return out;
  }
  fs::path exe_ = testing::backend_path();
  testing::TempDir dir_;
};

const fs::path& ten_second_video() {
  // The static keeps the path for the whole process. Ten seconds leave room after the last cue's
  // slot, which ends at 7.5 + 1.5 = 9.0.
  static const fs::path p = testing::cached_media(
      "merge-10s.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                        "sine=frequency=220:sample_rate=44100:duration=10", "-ac", "2", "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "-f", "mp4", "{out}"});
  return p;
}

TEST_F(MergeBinary, MergesCuesAndBackgroundIntoTheVideo) {
  // Mono at 22050 Hz, unlike the stereo clips below, so the merge has to convert both rate and
  // channel count.
  testing::write_pcm16_wav(dir_ / "c0.wav", testing::sine(1.5, 500, 0.5, 1, 22050), 1, 22050);
  // Three seconds of sound for a slot from 4.0 to 6.0: it has to play 1.5 times as fast to fit.
  fs::path overrun = testing::cached_media("merge-3s-tone.mp3", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
                                                                  "-i", "aevalsrc=0.5*sin(2*PI*700*t):d=3", "-f",
                                                                  "mp3", "{out}"});
  testing::write_pcm16_wav(dir_ / "c2.wav", testing::sine(1.0, 900, 0.9, 2), 2);  // loud: the limiter bends it
  // Longer than the ten-second video, so the music reaches its end without a gap.
  testing::write_pcm16_wav(dir_ / "bgm.wav", testing::sine(12.0, 150, 0.3, 2), 2);
  // The first two cues give their slot by its end, the third by its duration; relative paths sit
  // next to absolute ones.
  fs::path segments = write_segments(Json::array({
      {{"start", 1.0}, {"end", 3.0}, {"path", "c0.wav"}, {"text", "one"}},
      {{"start", 4.0}, {"end", 6.0}, {"path", overrun.string()}, {"text", "two"}},
      {{"start", 7.5}, {"duration", 1.5}, {"path", "c2.wav"}, {"text", "three"}},
  }));
  auto r = run({"--action", "merge", "--input", ten_second_video().string(), "--ref", segments.string(), "--output",
                "out.mp4", "--bgm_path", "bgm.wav"});
  ASSERT_EQ(r.status, 0) << r.error;
  // The output path comes back as it was given, relative and not resolved.
  EXPECT_EQ(result_of(r.output), Json::parse(R"({"success": true, "output": "out.mp4"})")) << r.output;
  EXPECT_EQ(testing::lines_with_prefix(r.output, "[PROGRESS] "),
            (std::vector<std::string>{"[PROGRESS] 45", "[PROGRESS] 50", "[PROGRESS] 100"}));
  EXPECT_EQ(testing::lines_with_prefix(r.output, "[Mixer] Peak ").size(), 1u) << r.output;

  fs::path out = dir_ / "out.mp4";
  EXPECT_EQ(testing::video_packets_md5(out), testing::video_packets_md5(ten_second_video())) << "the picture is copied";
  auto codecs = proc::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           out.string()});
  EXPECT_EQ(codecs.output, "h264\naac\n");
  std::vector<float> audio = testing::decode_audio(out);
  // The window lies inside the sound of the three cues and starts 0.05 s late to pass over the
  // attack. The threshold is more than twice what the background alone may reach below.
  for (double start : {1.0, 4.0, 7.5}) EXPECT_GT(testing::rms(audio, 2, start + 0.05, start + 0.4), 0.2) << start;
  // The 3 s cue was sped up into its 2 s slot: after 6 s only the background plays.
  double background = testing::rms(audio, 2, 6.15, 7.4);
  // The lower bound shows that the music is mixed in. At its natural speed the second cue would
  // last until 7.0, inside this window, and break the upper one.
  EXPECT_GT(background, 0.04);
  EXPECT_LT(background, 0.09);
  float peak = 0.0f;
  for (float x : audio) peak = std::max(peak, std::fabs(x));
  EXPECT_LE(peak, 0.99f + 0.01f) << "the limited mix, through AAC";
  // A peak this high shows that the limiter holds the loud cue down without making the mix quiet.
  EXPECT_GT(peak, 0.9f);
  // The message after << is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(MergeBinary, HandlerChoicesAndFailures) {
  testing::write_pcm16_wav(dir_ / "c0.wav", testing::sine(0.5, 500, 0.5, 1), 1);
  fs::path segments = write_segments(Json::array({{{"start", 0.5}, {"duration", 1}, {"path", "c0.wav"}}}));
  std::string video = testing::video_with_audio().string();

  // No --output: merged.mp4 in the output folder; a style that does not
  // parse is logged and ignored; merge_video is the same action.
  fs::create_directories(dir_ / "outputs");
  auto r = run({"--action", "merge_video", "--input", video, "--ref", segments.string(), "--subtitle_style", "{oops"},
               {{"QVN_OUTPUT_DIR", (dir_ / "outputs").string()}});
  fs::path merged = dir_ / "outputs" / "merged.mp4";
  Json expected = {{"success", true}, {"output", merged.string()}};
  EXPECT_EQ(result_of(r.output), expected) << r.output;
  EXPECT_TRUE(fs::exists(merged));
  // The bracket matches the end of the log line's prefix, and just the start of the parser's
  // message is compared.
  EXPECT_NE(r.output.find("] Invalid --subtitle_style, burning disabled: Expecting property name"), std::string::npos)
      << r.output;

  // An enabled style burns the cue texts in.
  fs::path texts = write_segments(
      Json::array({{{"start", 0.2}, {"end", 1.0}, {"path", "c0.wav"}, {"text", "WWWW MMMM"}}}));
  // write_segments reused its file name, so from here on the earlier segments path also reads the
  // list with the text.
  auto burned = run({"--action", "merge", "--input", video, "--ref", texts.string(), "--output", "burned.mp4",
                     "--subtitle_style", R"({"enabled": true, "fontSize": 160})"});
  EXPECT_EQ(result_of(burned.output), Json::parse(R"({"success": true, "output": "burned.mp4"})")) << burned.output;
  // At 0.5 s the cue from 0.2 to 1.0 is on screen, at 1.5 s it is not. The second difference
  // measures what encoding alone changes, so the text has to exceed four times that noise by a
  // margin.
  EXPECT_GT(testing::lower_third_difference(video, dir_ / "burned.mp4", 0.5),
            4 * testing::lower_third_difference(video, dir_ / "burned.mp4", 1.5) + 2);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error_prefix;
  };
  fs::path empty = dir_ / "empty.json";
  std::ofstream(empty) << "[]";
  fs::path silent = dir_ / "silent.json";
  std::ofstream(silent) << R"([{"start": 0.5, "duration": 1, "path": "gone.wav"}])";
  // The rows cover two kinds of answer: exceptions that bring their own text, from the merge or
  // from reading the segment file, and the fixed text for a merge that returns false.
  std::vector<Case> cases = {
      {"advanced strategy",
       {"--strategy", "frame_blend", "--ref", silent.string()},
       "视频合并异常: 高级合并异常: TTS 音频不存在: gone.wav"},
      {"empty list", {"--ref", empty.string()}, "视频合并失败，请检查音频片段和视频文件是否完整"},
      {"missing segment file", {"--ref", (dir_ / "none.json").string()}, "[Errno 2] No such file or directory"},
      {"source cannot be probed",
       {"--ref", segments.string(), "--input", (dir_ / "none.mp4").string()},
       "视频合并失败，请检查音频片段和视频文件是否完整"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--action", "merge", "--input", video, "--output", "x.mp4"};
    // The case's options come last, so its --input takes the place of the working video given
    // first.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto failed = run(args);
    Json result = result_of(failed.output);
    // Stops here when there is no result object, since the lines below index into it.
    ASSERT_TRUE(result.is_object()) << c.name << failed.output;
    EXPECT_EQ(result["success"], false) << c.name;
    // A prefix is enough, as some messages go on with details such as the path.
    EXPECT_EQ(result["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << c.name << ": " << result["error"];
    // The cases share one output name, so a file left by any of them would show up here.
    EXPECT_FALSE(fs::exists(dir_ / "x.mp4")) << c.name;
  }
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

}  // namespace
}  // namespace qvn::render
