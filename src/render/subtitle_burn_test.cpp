/*
 * Checks the burning code at three depths: pure decisions on JSON, real FFmpeg runs on small
 * sample videos, and runs of a fake FFmpeg steered through environment variables. The real runs
 * compare decoded frames and stream codecs, since encoded bytes say little about what is drawn.
 * The fake records each call's arguments and working folder, which allows exact checks of the
 * command line, the retry and the error text. Many tests also count the directory entries
 * afterwards, to show that the private folder is removed on success and on failure.
 */
#include "render/subtitle_burn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "render/output_replace.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn::render;
using qvn::json::Json;
namespace fs = std::filesystem;

// Passed as the last argument of the burn in place of the real program.
const std::string fake_ffmpeg = std::string(QVN_BINARY_DIR) + "/tools/fake_ffmpeg";

Json parse(const char* text) { return qvn::json::parse(text); }

// Returns the requested entries as bare CSV lines, one per stream, such as "h264\naac\n". Errors
// go to the separate error output and so cannot mix with the values.
std::string probe(const fs::path& file, const char* entries) {
  qvn::proc::Options o;
  o.output = qvn::proc::Output::Separate;
  return qvn::proc::run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", file.string()}, o).output;
}

// Frame 5 as grey bytes.
std::string frame_five(const fs::path& file) {
  qvn::proc::Options o;
  // Standard output carries the raw picture here, so FFmpeg's messages must be kept out of it.
  o.output = qvn::proc::Output::Separate;
  // The select filter counts frames from 0, so this is the sixth one. The comma is escaped because
  // a bare one would end the filter.
  return qvn::proc::run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf", "select=eq(n\\,5)",
                         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                        o)
      .output;
}

// Pixels brighter than mid-grey in frame 5.
int bright_pixels(const fs::path& file) {
  int n = 0;
  // The loop variable is unsigned: with a signed char, values above 127 would turn negative and no
  // pixel would count.
  for (unsigned char c : frame_five(file)) n += c > 128;
  return n;
}

// Counts direct children only, hidden ones included, so a leftover working folder shows up
// whatever its name is.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SubtitleBurn, EnabledDecision) {
  // Only the fourth segment has text, behind an ideographic space, so the search has to pass a
  // blank, a null and an absent text first.
  const Json texts = parse(R"([{"text": " "}, {"text": null}, {}, {"text": "\u3000hi"}])");
  // The number 0 is a false value and counts as no text, unlike the 5 further down, which throws.
  const Json blank = parse(R"([{"text": " \n"}, {"text": ""}, {"text": 0}])");
  EXPECT_TRUE(_subtitles_enabled(parse(R"({"enabled": true})"), texts));
  // A non-empty string is true, whatever it spells.
  EXPECT_TRUE(_subtitles_enabled(parse(R"({"enabled": "false"})"), texts));
  EXPECT_FALSE(_subtitles_enabled(parse(R"({"enabled": true})"), blank));
  EXPECT_FALSE(_subtitles_enabled(parse(R"({"fontSize": 40})"), texts));
  EXPECT_FALSE(_subtitles_enabled(parse(R"({"enabled": 0})"), texts));
  EXPECT_FALSE(_subtitles_enabled(Json(), texts));
  EXPECT_FALSE(_subtitles_enabled(Json::object(), texts));
  EXPECT_THROW(_subtitles_enabled(parse(R"({"enabled": 1})"), parse(R"([{"text": 5}])")), std::invalid_argument);
}

TEST(SubtitleBurn, EventsFromSegments) {
  // Each entry takes another path to its end time. "hi" has neither end nor duration: 1 + 2 = 3.
  // "a" has a null end and a zero duration: 2 + 2 = 4. "c" has both, and the end wins. "e" ends
  // before it starts and is kept that way. "f" shows the Python-like conversion, where true is 1.0
  // and blanks around a number are ignored. The last two have no text and give no event.
  const Json segments = parse(R"([
      {"start": 1, "text": "  hi  "},
      {"start": 2, "end": null, "duration": 0, "text": "a"},
      {"start": "2", "duration": 0.5, "text": "b"},
      {"start": 2, "end": 7, "duration": 0.5, "text": "c"},
      {"end": 1.5, "text": "d"},
      {"start": 5, "end": 3, "text": "e"},
      {"start": true, "end": " 4.25 ", "text": "f"},
      {"start": 9, "text": "   "},
      {"text": null}])");
  const std::vector<SubtitleEvent> expected = {{1.0, 3.0, "hi"}, {2.0, 4.0, "a"}, {2.0, 2.5, "b"}, {2.0, 7.0, "c"},
                                               {0.0, 1.5, "d"},  {5.0, 3.0, "e"}, {1.0, 4.25, "f"}};
  EXPECT_EQ(_subtitle_events_from_segments(segments), expected);
  EXPECT_TRUE(_subtitle_events_from_segments(parse(R"([{"text": " "}, {}])")).empty());
  // In turn: a null start, an end that is no number, a list as duration, a segment that is no
  // object, and a top level that is no list.
  for (const char* bad : {R"([{"text": "x", "start": null}])", R"([{"text": "x", "end": "soon"}])",
                          R"([{"text": "x", "duration": [1]}])", R"([3])", R"({"text": "x"})"}) {
    EXPECT_THROW(_subtitle_events_from_segments(parse(bad)), std::invalid_argument) << bad;
  }
}

TEST(SubtitleBurn, TimelineFilterWritesTheFileOnTheDisplayCanvas) {
  qvn::testing::TempDir dir;
  // An older file of the same name must be overwritten, not appended to or kept.
  dir.write("_timeline_subtitles.ass", "stale");
  qvn::testing::ConsoleCapture capture;
  const std::string filter = _prepare_timeline_subtitle_filter(qvn::testing::video_with_audio().string(),
                                                               {{0, 1, "hi"}}, Json::object(), dir.path().string());
  EXPECT_EQ(filter, "ass=_timeline_subtitles.ass");
  const std::string ass = qvn::testing::read_file(dir / "_timeline_subtitles.ass");
  // The canvas must equal the sample's 320x240 picture, since positions and font sizes in the ASS
  // file are relative to it.
  EXPECT_NE(ass.find("PlayResX: 320\nPlayResY: 240\n"), std::string::npos);
  EXPECT_NE(ass.find("Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,hi\n"), std::string::npos);
  EXPECT_EQ(capture.texts().front(), "[Subtitles] Canvas 320x240");
}

TEST(SubtitleBurn, BurnsIntoAFileWhoseFolderNeedsNoEscaping) {
  qvn::testing::TempDir dir;
  // Blank, comma, colon, quote and brackets all have a meaning inside a filter string. The burn
  // works here because the filter holds only the bare ASS name and FFmpeg runs in the folder with
  // that file.
  const fs::path folder = dir / "a b,c:d'e[f]";
  fs::create_directories(folder);
  const fs::path video = folder / "v.mp4";
  fs::copy_file(qvn::testing::video_with_audio(), video);
  const std::string before = qvn::testing::read_file(video);
  qvn::testing::ConsoleCapture capture;
  // The second cue has no length, yet the closing log line still says 2, as it counts the events
  // handed in. The null style shows that a style is optional.
  EXPECT_TRUE(burn_subtitles_in_place(video.string(), {{0, 1.5, "你好 world"}, {1, 1, "skipped"}}, Json()));
  EXPECT_NE(qvn::testing::read_file(video), before);
  EXPECT_EQ(probe(video, "stream=codec_name"), "h264\naac\n");
  EXPECT_EQ(entries_in(folder), 1u);  // the private folder is gone
  const std::vector<std::string> lines = capture.texts();
  EXPECT_EQ(lines.front(), "[Subtitles] Canvas 320x240");
  EXPECT_EQ(lines[lines.size() - 2], "[Subtitles] Burned 2 cues into " + video.string());
}

// The default style's font is not on Linux: the glyphs come from the CJK
// font set-up installs. Glyphs that were missing would all be drawn as the
// same box, so two different cues of equal length would look alike, and
// like characters that no font has.
TEST(SubtitleBurn, ChineseCuesAreDrawnWithRealGlyphs) {
  qvn::testing::TempDir dir;
  qvn::testing::ConsoleCapture quiet;
  // Each cue is burned into a fresh copy of the same sample, so differences between the results
  // come from the text alone.
  const auto burned = [&](const std::string& name, const std::string& text) {
    const fs::path video = dir / name;
    fs::copy_file(qvn::testing::video_with_audio(), video);
    EXPECT_TRUE(burn_subtitles_in_place(video.string(), {{0, 2, text}}, Json::object()));
    return frame_five(video);
  };
  const std::string plain = frame_five(qvn::testing::video_with_audio());
  const std::string hello = burned("a.mp4", "你好世界");
  const std::string thanks = burned("b.mp4", "谢谢大家");
  const std::string boxes = burned("c.mp4", "\uE000\uE001\uE002\uE003");
  ASSERT_FALSE(plain.empty());
  // Equal sizes mean that a whole frame of the same dimensions was decoded, so the comparisons
  // below are between complete pictures.
  ASSERT_EQ(hello.size(), plain.size());
  // Compared as booleans: a failure should not print whole pictures.
  EXPECT_TRUE(hello != plain) << "nothing was drawn";
  EXPECT_TRUE(hello != thanks) << "different cues look alike";
  EXPECT_TRUE(hello != boxes && thanks != boxes) << "the cues are drawn as boxes";
}

TEST(SubtitleBurn, RefusedAudioCopyIsReencodedOnlyWhenAllowed) {
  qvn::testing::TempDir dir;
  const fs::path video = dir / "v.mov";
  // PCM audio is what makes the stream copy into MP4 fail here, so this one sample serves both the
  // refusal and the retry.
  fs::copy_file(qvn::testing::black_video_with_pcm_audio(), video);
  const std::string before = qvn::testing::read_file(video);
  // Huge white letters on black give many bright pixels, where the untouched sample has none.
  const Json style = parse(R"({"fontSize": 400, "color": "FFFFFF"})");
  {
    qvn::testing::ConsoleCapture capture;
    try {
      // The fallback is off by default, so the first failure is final.
      burn_subtitles_in_place(video.string(), {{0, 1, "HH"}}, style);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("字幕烧录失败 (exit ", 0), 0u) << e.what();
      // The thrown text must still contain FFmpeg's own complaint, or the message would hide why
      // the copy was refused.
      EXPECT_TRUE(_is_mp4_audio_copy_mux_error(e.what())) << e.what();
    }
    // The video is replaced only after a good encode, so its bytes are the same as before.
    EXPECT_EQ(qvn::testing::read_file(video), before);
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
  qvn::testing::ConsoleCapture capture;
  EXPECT_TRUE(burn_subtitles_in_place(video.string(), {{0, 1, "HH"}}, style, true));
  EXPECT_EQ(probe(video, "stream=codec_name"), "h264\naac\n");
  EXPECT_GT(bright_pixels(video), 50);
  EXPECT_EQ(bright_pixels(qvn::testing::black_video_with_pcm_audio()), 0);
  const std::string out = capture.out();
  EXPECT_NE(out.find("[Subtitles] Source audio codec is not MP4-compatible; used AAC for this subtitle-only export.\n"),
            std::string::npos);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Burns with the fake FFmpeg. Its settings live in environment variables that stay set between
// calls in one test, so a later call inherits what an earlier step chose unless it is overwritten
// or unset.
class FakeBurn : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(qvn::testing::video_with_audio(), video_);
    env_.set("FAKE_FFMPEG_RECORD", (dir_ / "record.jsonl").string());
    // Pins the render profile, so that the exact arguments expected below do not depend on the
    // environment the tests run in.
    env_.set("QVN_RENDER_PERFORMANCE_PROFILE", "compatible");
  }
  // Parses the record as one JSON object per line. It grows over the whole test, so the counts
  // include the runs of earlier calls.
  std::vector<Json> runs() {
    std::vector<Json> out;
    std::string all = qvn::testing::read_file(dir_ / "record.jsonl");
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(qvn::json::parse(all.substr(at, nl - at)));
    }
    return out;
  }
  // Gives the failure text, or "no error" when the burn went through, so that an unexpected
  // success shows up as a mismatch.
  std::string burn_error(bool allow) {
    try {
      burn_subtitles_in_place(video_.string(), {{0, 1, "x"}}, Json(), allow, fake_ffmpeg);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }
  // Declared first because video_ is built from it; being destroyed last, the folder also outlives
  // the other members.
  qvn::testing::TempDir dir_;
  fs::path video_ = dir_ / "v.mp4";
  qvn::testing::ScopedEnv env_;
  qvn::testing::ConsoleCapture capture_;
};

TEST_F(FakeBurn, ArgumentVectorAndFolder) {
  // Above the 1024-byte minimum, so the fake's output is accepted and its size can be recognised
  // in the final file.
  env_.set("FAKE_FFMPEG_OUTPUT_BYTES", "2048");
  EXPECT_TRUE(burn_subtitles_in_place(video_.string(), {{0, 1, "x"}}, Json(), false, fake_ffmpeg));
  EXPECT_EQ(fs::file_size(video_), 2048u);
  const std::vector<Json> r = runs();
  ASSERT_EQ(r.size(), 1u);
  const std::string cwd = r[0]["cwd"].get<std::string>();
  // The working folder lies directly beside the video, which keeps the last move within one file
  // system.
  EXPECT_EQ(fs::path(cwd).parent_path(), dir_.path());
  EXPECT_FALSE(fs::exists(cwd));
  // The order matters to FFmpeg: options after the input belong to the output that follows them.
  // The input is absolute because the run takes place in another folder.
  EXPECT_EQ(r[0]["argv"], Json({"-y", "-filter_threads", "2", "-filter_complex_threads", "2", "-i", video_.string(),
                                "-vf", "ass=_burn_subs.ass", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18",
                                "-threads", "2", "-c:a", "copy", cwd + "/_burn_tmp.mp4"}));
}

TEST_F(FakeBurn, FailuresCarryTheLastEightLines) {
  const std::string before = qvn::testing::read_file(video_);
  // One byte short of the minimum: the run ends with 0 and still fails, with no error lines to
  // show.
  env_.set("FAKE_FFMPEG_OUTPUT_BYTES", "1023");
  EXPECT_EQ(burn_error(false), "字幕烧录失败 (exit 0):\n");
  env_.set("FAKE_FFMPEG_STDERR_LINES", "3");
  env_.set("FAKE_FFMPEG_EXIT", "1");
  EXPECT_EQ(burn_error(false), "字幕烧录失败 (exit 1):\nerror line 1\nerror line 2\nerror line 3");
  env_.set("FAKE_FFMPEG_STDERR_LINES", "20");
  // Now the size would do, but the exit status alone is enough to fail. Of 20 lines the last 8
  // remain, 13 to 20, and allowing the fallback changes nothing because the text is not the audio
  // refusal.
  env_.set("FAKE_FFMPEG_OUTPUT_BYTES", "4096");
  EXPECT_EQ(burn_error(true), "字幕烧录失败 (exit 1):\nerror line 13\nerror line 14\nerror line 15\nerror line 16\n"
                              "error line 17\nerror line 18\nerror line 19\nerror line 20");
  env_.set("FAKE_FFMPEG_STDERR_LINES", std::nullopt);
  // A run ended by a signal is reported with the negative signal number, here -9.
  env_.set("FAKE_FFMPEG_SIGNAL", "9");
  EXPECT_EQ(burn_error(false), "字幕烧录失败 (exit -9):\n");
  EXPECT_EQ(runs().size(), 4u);  // an unrecognised failure is never retried
  EXPECT_EQ(qvn::testing::read_file(video_), before);
  // The video and the fake's record, nothing else.
  EXPECT_EQ(entries_in(dir_.path()), 2u);
}

TEST_F(FakeBurn, RefusedCopyRunsOnceMoreWithAac) {
  // A message that the refusal check recognises. The exit status stays 1 for the second run too,
  // so the test also shows that there is no third.
  env_.set("FAKE_FFMPEG_STDERR", "Could not find tag for codec pcm_s16le in stream #1\n");
  env_.set("FAKE_FFMPEG_EXIT", "1");
  EXPECT_EQ(burn_error(true), "字幕烧录失败 (exit 1):\nCould not find tag for codec pcm_s16le in stream #1");
  const std::vector<Json> r = runs();
  ASSERT_EQ(r.size(), 2u);
  // The new codec and its bitrate must stand right before the output path. That path is taken from
  // the record, since the name of the private folder is not known beforehand.
  std::vector<std::string> tail(r[1]["argv"].end() - 5, r[1]["argv"].end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-c:a", "aac", "-b:a", "192k", r[1]["argv"].back().get<std::string>()}));
  EXPECT_EQ(burn_error(false).rfind("字幕烧录失败 (exit 1):\n", 0), 0u);
  // Two runs from before plus a single one, because the fallback was not allowed this time.
  EXPECT_EQ(runs().size(), 3u);
}

TEST(SubtitleBurn, MissingVideoFailsWithFfmpegsWords) {
  qvn::testing::TempDir dir;
  qvn::testing::ConsoleCapture capture;
  const std::string video = (dir / "gone.mp4").string();
  try {
    // No check for the file comes before the encode: the failed probe only warns, and FFmpeg then
    // names the cause itself.
    burn_subtitles_in_place(video, {}, Json());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("字幕烧录失败 (exit 1):\n", 0), 0u);
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_EQ(capture.texts().front().rfind("[Subtitles] Warning: probe failed (", 0), 0u);
  // The private folder was created although there was no video, and is gone again.
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

}  // namespace
