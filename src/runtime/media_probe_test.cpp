/*
 * Checks how a media file's playing time is read, first from real files and then from canned JSON.
 * The real files are made with ffmpeg or come from the shared test media, and they go through the
 * default ffprobe. The canned cases pass a fake program as the ffprobe argument, steer it through
 * environment variables and read back the arguments it recorded. Console output is captured
 * because a failure shows up as nullopt plus a printed reason, not as an exception.
 */
#include "runtime/media_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::runtime {
namespace {

const std::string fake_ffprobe = std::string(QVN_BINARY_DIR) + "/tools/fake_ffmpeg";

// 1 s mono, then 2 s stereo, in one MP4.
const std::filesystem::path& two_audio_streams() {
  // A function-local static, so the file is requested once per process and later calls get the
  // same path.
  static const std::filesystem::path p = testing::cached_media(
      "two-audio.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-f",
                        "lavfi", "-i", "sine=duration=2", "-map", "0:a", "-map", "1:a", "-c:a", "aac", "-f", "mp4",
                        "{out}"});
  return p;
}

// Matroska keeps no duration on its streams.
const std::filesystem::path& matroska_audio() {
  static const std::filesystem::path p = testing::cached_media(
      "audio.mkv", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-c:a",
                    "pcm_s16le", "-f", "matroska", "{out}"});
  return p;
}

TEST(AudioDuration, MeasuresRealMedia) {
  std::optional<double> tone = get_audio_duration(testing::wav_tone().string());
  ASSERT_TRUE(tone);
  EXPECT_DOUBLE_EQ(*tone, 1.0);
  std::optional<double> av = get_audio_duration(testing::video_with_audio().string());
  std::optional<double> video_only = get_audio_duration(testing::video_without_audio().string());
  std::optional<double> first = get_audio_duration(two_audio_streams().string());
  ASSERT_TRUE(av && video_only && first);
  EXPECT_NEAR(*av, 2.0, 0.05);
  EXPECT_NEAR(*video_only, 2.0, 0.001);  // the container's
  // The container lasts as long as its longer stream, so a result near 2 would mean that the
  // container or the wrong stream was read.
  EXPECT_NEAR(*first, 1.0, 0.05);        // the first audio stream's, not the 2 s one

  testing::ConsoleCapture console;
  EXPECT_EQ(get_audio_duration(matroska_audio().string()), std::nullopt);
  EXPECT_EQ(get_audio_duration("/nonexistent/a.wav"), std::nullopt);
  // The Matroska reason is checked by its prefix alone. The second message is compared whole,
  // starting after the first newline.
  EXPECT_EQ(console.texts()[0].rfind("Error probing audio: ", 0), 0u);
  EXPECT_EQ(console.out().substr(console.out().find('\n') + 1),
            "Error probing audio: ffprobe error (see stderr output for detail)\n");
}

TEST(AudioDuration, ReadsWhatFfprobeReports) {
  struct Case {
    const char* stdout_text;
    std::optional<double> expected;
  };
  // A duration of zero counts as measured, so the first case gives 0.0 and not the container's 3.
  // The container is used when no stream is audio; an audio stream without a duration gives
  // nullopt even beside a usable container value. A stream lacking codec_type spoils the result
  // when it comes before the first audio stream, but not after it.
  const Case cases[] = {
      {R"({"streams": [{"codec_type": "audio", "duration": "0.000000"}], "format": {"duration": "3"}})", 0.0},
      {R"({"streams": [{"codec_type": "video", "duration": "9"}, {"codec_type": "audio", "duration": "1.5"},
          {"duration": "x"}], "format": {}})", 1.5},
      {R"({"streams": [{"codec_type": "video"}], "format": {"duration": "4.25"}})", 4.25},
      {R"({"streams": [], "format": {"duration": 7}})", 7.0},
      {R"({"streams": [{"codec_type": "audio"}], "format": {"duration": "3"}})", std::nullopt},
      {R"({"streams": [{"duration": "1"}, {"codec_type": "audio", "duration": "1"}]})", std::nullopt},
      {R"({"streams": [{"codec_type": "audio", "duration": "N/A"}]})", std::nullopt},
      {R"({"format": {"duration": "3"}})", std::nullopt},
      {R"({"streams": [], "format": {}})", std::nullopt},
      {"not json", std::nullopt},
  };
  testing::TempDir dir;
  testing::ScopedEnv env("FAKE_FFMPEG_RECORD", (dir / "runs").string());
  for (const Case& c : cases) {
    env.set("FAKE_FFMPEG_STDOUT", c.stdout_text);
    testing::ConsoleCapture console;
    EXPECT_EQ(get_audio_duration("-x.wav", fake_ffprobe), c.expected) << c.stdout_text;
    // An empty prefix matches any output, so the check below is what proves that a success prints
    // nothing.
    EXPECT_EQ(console.out().rfind(c.expected ? "" : "Error probing audio: ", 0), 0u) << c.stdout_text;
    if (c.expected) {
      EXPECT_EQ(console.out(), "");
    }
  }
  // A name that starts with "-" is never taken for an option.
  std::string runs = testing::read_file(dir / "runs");
  EXPECT_NE(runs.find(R"(["-show_format","-show_streams","-of","json","./-x.wav"])"), std::string::npos);
}

}  // namespace
}  // namespace qvn::runtime
