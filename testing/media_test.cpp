/*
 * Checks that the generated media files hold the expected codecs, and that a script written by
 * write_stand_in can be run and passes on its exit status and text.
 */
#include "testing/media.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace qvn::testing {
namespace {

std::string streams(const std::filesystem::path& p) {
  proc::Options o;
  o.output = proc::Output::Separate;
  return proc::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", p.string()}, o)
      .output;
}

TEST(Media, FixturesHaveTheAdvertisedStreams) {
  // ffprobe prints one codec name per line in stream order, so the picture is expected ahead of
  // the sound.
  EXPECT_EQ(streams(video_with_audio()), "h264\naac\n");
  EXPECT_EQ(streams(video_without_audio()), "h264\n");
  EXPECT_EQ(streams(black_video_with_pcm_audio()), "h264\npcm_s16le\n");
  EXPECT_EQ(streams(wav_tone()), "pcm_s16le\n");
  EXPECT_EQ(streams(speech_wav()), "pcm_s16le\n");
}

TEST(Media, StandInToolRuns) {
  const TempDir dir;
  auto tool = write_stand_in(dir.path(), "ffmpeg", "echo broken >&2; exit 7");
  auto r = proc::run({tool.string()});
  EXPECT_EQ(r.status, 7);
  // The script writes only to standard error, so this also relies on the default options putting
  // that text into output.
  EXPECT_EQ(r.output, "broken\n");
}

}  // namespace
}  // namespace qvn::testing
