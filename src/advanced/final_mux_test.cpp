/*
 * Checks the final mux first as an argument list and then as a real FFmpeg run. The list test
 * needs no media, only a file that exists where music is expected. The run tests generate short
 * video and tones, mux them, and probe or decode the result for frame count, sample count and peak
 * level; the last one checks what a failed run reports and leaves behind.
 */
#include "advanced/final_mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/audio.h"
#include "testing/frame_index.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn::advanced;
namespace fs = std::filesystem;

std::vector<std::string> tail_options(const std::string& output) {
  // The lists are compared element by element, so the order here has to match the order in which
  // the arguments are built.
  return {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-ar", "44100", "-ac", "2",
          "-shortest", "-movflags", "+faststart", "-f", "mp4", output};
}

TEST(FinalMux, Arguments) {
  qvn::testing::TempDir dir;
  // The content does not matter here: the argument builder only asks whether the path is a regular
  // file.
  const std::string music = dir.write("bgm.wav", "x").string();
  const std::vector<std::string> plain_head = {"-i", "/w/v.mp4", "-i", "/w/a.wav", "-map", "0:v:0", "-map", "1:a:0"};
  auto with_tail = [](std::vector<std::string> head, const std::string& out) {
    for (const std::string& a : tail_options(out)) head.push_back(a);
    return head;
  };
  // A folder, a missing file or no path: speech only.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(dir.path().string()),
        std::optional<std::string>((dir / "missing.wav").string())}) {
    // A bare relative output name gains a "./" prefix, while the absolute inputs stay as they are.
    EXPECT_EQ(mux_master_audio_arguments("/w/v.mp4", "/w/a.wav", "out.mp4", none, 0.3),
              with_tail(plain_head, "./out.mp4"));
  }
  auto graph = [](const std::string& volume) {
    return "[1:a:0]asetpts=PTS-STARTPTS,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo[tts];"
           "[2:a:0]asetpts=PTS-STARTPTS,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,volume=" +
           volume +
           "[bgm];[tts][bgm]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.98[aout]";
  };
  // Negative and NaN volumes become 0, a gain above 1 is kept, and 1e-7 disappears when the value
  // is printed with six decimals.
  for (const auto& [volume, text] : std::vector<std::pair<double, std::string>>{
           {0.3, "0.300000"}, {-1.0, "0.000000"}, {1.25, "1.250000"}, {NAN, "0.000000"}, {1e-7, "0.000000"}}) {
    EXPECT_EQ(mux_master_audio_arguments("/w/v.mp4", "/w/a.wav", "/o/x.mp4", music, volume),
              with_tail({"-i", "/w/v.mp4", "-i", "/w/a.wav", "-i", music, "-filter_complex", graph(text), "-map",
                         "0:v:0", "-map", "[aout]"},
                        "/o/x.mp4"));
  }
}

struct Streams {
  std::string video;  // nb_frames,avg_frame_rate
  std::string audio;  // duration_ts,sample_rate,channels
};

Streams probe(const fs::path& file) {
  qvn::proc::Options o;
  o.output = qvn::proc::Output::Separate;
  auto entry = [&](const char* stream, const char* entries) {
    return qvn::proc::run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
                           "csv=p=0", file.string()},
                          o)
        .output;
  };
  return {entry("v:0", "stream=nb_frames,avg_frame_rate"), entry("a:0", "stream=sample_rate,channels,duration_ts")};
}

// 75 frames of picture and a master track of exactly 75 x 1470 samples: the
// mux holds both counts, with music shorter or longer than the speech.
TEST(FinalMux, KeepsExactFrameAndSampleCounts) {
  qvn::testing::TempDir dir;
  const fs::path video = dir / "timeline_video.mp4";
  ASSERT_TRUE(qvn::proc::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                              qvn::testing::frame_index_video(20, 30).string(), "-frames:v", "75", "-an", "-c:v",
                              "libx264", "-preset", "ultrafast", "-video_track_timescale", "30000", video.string()})
                  .ok());
  const fs::path speech = dir / "master_audio.wav";
  // 75 x 1470 = 110250 samples, or 2.5 s, exactly the length of 75 frames at 30 fps.
  qvn::testing::write_pcm16_wav(speech, qvn::testing::sine(75 * 1470 / 44100.0, 300, 0.5), 2);
  const fs::path long_music = dir / "long.wav";
  const fs::path short_music = dir / "short.wav";
  qvn::testing::write_pcm16_wav(long_music, qvn::testing::sine(9.0, 110, 0.9), 2);
  // Mono at 22050 Hz, so this track also has to be resampled and widened to stereo. At 0.7 s it
  // ends before the speech, while the 9 s track outlasts it.
  qvn::testing::write_pcm16_wav(short_music, qvn::testing::sine(0.7, 110, 0.9, 1, 22050), 1, 22050);
  for (const std::optional<std::string>& music :
       {std::optional<std::string>(), std::optional<std::string>(long_music.string()),
        std::optional<std::string>(short_music.string())}) {
    const fs::path out = dir / "_out_render_tmp.mp4";
    _mux_master_audio(video.string(), speech.string(), out.string(), music, 0.8);
    const Streams s = probe(out);
    // ffprobe prints fields in its own order, not the requested one, so the rate comes before the
    // frame count here and the rate and channels before the duration below.
    EXPECT_EQ(s.video, "30/1,75\n") << music.value_or("speech only");
    EXPECT_EQ(s.audio, "44100,2,110250\n") << music.value_or("speech only");
    // Removed so that the next round's probe cannot read a file left from this one.
    fs::remove(out);
  }
  // Speech 0.5 and music 0.9: the limiter holds the sum of 1.4 near 0.98
  // (AAC's own ripple on top).
  const fs::path out = dir / "loud.mp4";
  _mux_master_audio(video.string(), speech.string(), out.string(), long_music.string(), 1.0);
  float peak = 0;
  for (float v : qvn::testing::decode_audio(out)) peak = std::max(peak, std::fabs(v));
  // The upper bound lies well under the unlimited sum of 1.4. The lower one shows that the music
  // is in the mix, since speech alone peaks around 0.5.
  EXPECT_LT(peak, 1.1f);
  EXPECT_GT(peak, 0.8f);
}

TEST(FinalMux, FailureNamesTheStepAndWritesNothing) {
  qvn::testing::TempDir dir;
  const fs::path speech = dir / "a.wav";
  qvn::testing::write_pcm16_wav(speech, qvn::testing::sine(0.5, 300, 0.5), 2);
  try {
    // The speech file is valid, so the missing picture is the cause of the failure.
    _mux_master_audio((dir / "missing.mp4").string(), speech.string(), (dir / "out.mp4").string());
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("最终音画封装失败 (exit 1):\n", 0), 0u) << e.what();
  }
  // FFmpeg opens its inputs before it creates the output, so a missing input leaves no file.
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

}  // namespace
