#include "tts/reference_clip.h"

#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sound_file.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::tts {
namespace {

namespace fs = std::filesystem;
using json::Json;

// 4 s of a rising tone at 48 kHz stereo, so every cut differs from the next.
const fs::path& source_audio() {
  // The phase formula gives a pitch of 200 + 200t Hz, from 200 Hz at the start to 1000 Hz at 4 s.
  // The 48 kHz stereo source means that a correct cut has to resample and mix down.
  static const fs::path p = testing::cached_media(
      "ref-source-4s.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "aevalsrc=sin(2*PI*(200+100*t)*t):s=48000:d=4", "-ac", "2", "-c:a", "pcm_s16le", "{out}"});
  return p;
}

// Returns the samples interleaved over the channels. A file that cannot be opened gives an empty
// vector, so the size checks in the tests fail before any sample is compared.
std::vector<short> samples(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<short> out(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(f, out.data(), static_cast<sf_count_t>(out.size()));
  sf_close(f);
  return out;
}

// Everything in the folder but the given names.
std::vector<std::string> others(const fs::path& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
  }
  return out;
}

TEST(ReferenceClip, CutsTheSpanAs24kMono) {
  testing::TempDir dir;
  testing::ConsoleCapture console;
  struct Case {
    Json start;
    Json duration;
    bool ok;
    double seconds;
    std::string line;
  };
  // Start and duration come as numbers and as text, since both forms are accepted. A bad duration
  // fails in the conversion to a number, before FFmpeg runs. A bad start is passed on as text, and
  // FFmpeg is the one to reject it, hence the different message.
  const Case cases[] = {
      {0, 1.0, true, 1.0, ""},
      {0.5, "1.5", true, 1.5, ""},
      {"2.25", 0.25, true, 0.25, ""},
      {1, 0, false, 0, ""},
      {1, -2, false, 0, ""},
      {1, "abc", false, 0, "[ExtractRef] Error: could not convert string to float: 'abc'\n"},
      {1, nullptr, false, 0,
       "[ExtractRef] Error: float() argument must be a string or a real number, not 'NoneType'\n"},
      {nullptr, 1, false, 0, "[ExtractRef] Error: ffmpeg returned non-zero exit status"},
      {0, 0.01, false, 0, ""},  // 480 samples: a clip of 1000 bytes or less is no clip
  };
  int n = 0;
  for (const Case& c : cases) {
    console.clear();
    // Each case gets its own file name, so a clip from an earlier case cannot satisfy or spoil the
    // existence checks.
    const std::string out = (dir / ("clip" + std::to_string(n++) + ".wav")).string();
    EXPECT_EQ(extract_reference_audio(source_audio().string(), c.start, c.duration, out), c.ok) << c.duration;
    // Only the beginning is compared, because the text after an FFmpeg exit status is not fixed
    // here.
    EXPECT_EQ(console.out().substr(0, c.line.size()), c.line);
    if (c.ok) {
      sound::Info info = sound::info(out);
      EXPECT_EQ(info.samplerate, 24000);
      EXPECT_EQ(info.channels, 1);
      EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
      // 0.002 s is 48 samples at 24 kHz.
      EXPECT_NEAR(static_cast<double>(info.frames) / 24000, c.seconds, 0.002) << c.duration;
    } else if (c.line.empty() && c.seconds == 0 && c.duration.is_number() && c.duration.get<double>() <= 0) {
      // The condition leaves out the 0.01 s case: FFmpeg does run there and may leave its small
      // file at the output path.
      EXPECT_FALSE(fs::exists(out)) << "no FFmpeg run for a span of no length";
    }
  }
}

// The argument vector, seen by a stand-in FFmpeg found first on PATH.
TEST(ReferenceClip, ArgumentsKeepTheStartTextAndPythonFloats) {
  testing::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_symlink(fs::path(QVN_BINARY_DIR) / "tools" / "fake_ffmpeg", dir / "bin" / "ffmpeg");
  testing::ScopedEnv env;
  env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  env.set("FAKE_FFMPEG_RECORD", (dir / "argv.jsonl").string());
  env.set("FAKE_FFMPEG_OUTPUT_BYTES", "2000");
  testing::ConsoleCapture console;

  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. The result is therefore kept in a variable
  // and the directory restored before the assertion, which would otherwise leave the test early
  // with the wrong directory set.
  fs::current_path(dir.path());  // relative names below are the test's own
  const bool relative_ok = extract_reference_audio("in put.mp4", 3, 3, "ref.wav");
  fs::current_path(previous);
  const std::string out = (dir / "out.wav").string();
  ASSERT_TRUE(relative_ok);
  ASSERT_TRUE(extract_reference_audio("/abs/v.mkv", 12.5, "2", out));
  std::ifstream lines(dir / "argv.jsonl");
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The start keeps its integer form "3" while the same value as a duration becomes "3.0". The
  // relative names gain "./"; the absolute ones in the second run stay as they are.
  EXPECT_EQ(json::parse(first)["argv"],
            Json({"-y", "-ss", "3", "-t", "3.0", "-i", "./in put.mp4", "-vn", "-acodec", "pcm_s16le", "-ar", "24000",
                  "-ac", "1", "./ref.wav"}));
  EXPECT_EQ(json::parse(second)["argv"],
            Json({"-y", "-ss", "12.5", "-t", "2.0", "-i", "/abs/v.mkv", "-vn", "-acodec", "pcm_s16le", "-ar", "24000",
                  "-ac", "1", out}));

  // Lengthening: the loop reads only the clip, "-t" after the input.
  const std::string clip = (dir / "clip.wav").string();
  {
    SF_INFO info{};
    info.samplerate = 24000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(clip.c_str(), SFM_WRITE, &info);
    // 2400 samples are 0.1 s, well short of the 1 s asked for below, so the loop has to run.
    std::vector<short> silence(2400);
    sf_write_short(f, silence.data(), static_cast<sf_count_t>(silence.size()));
    sf_close(f);
  }
  ASSERT_TRUE(ensure_reference_min_duration(clip, 1));
  std::string third;
  std::getline(lines, third);
  Json argv = json::parse(third)["argv"];
  // The last argument is a temporary whose name the test cannot know, so it is covered by the
  // count and then dropped before the comparison.
  ASSERT_EQ(argv.size(), 14u);
  argv.erase(argv.end() - 1);  // the temporary beside the clip
  EXPECT_EQ(argv, Json({"-y", "-stream_loop", "-1", "-i", clip, "-t", "1.0", "-acodec", "pcm_s16le", "-ar", "24000",
                        "-ac", "1"}));
}

TEST(ReferenceClip, LengthensByRepeatingTheClipItself) {
  testing::TempDir dir;
  testing::ConsoleCapture console;
  const std::string clip = (dir / "clip.wav").string();
  // The cut starts at 0.5 s and leaves more source after it. Had the extra length been read from
  // there, the tone would be higher and the halves would differ.
  ASSERT_TRUE(extract_reference_audio(source_audio().string(), 0.5, 3, clip));
  ASSERT_TRUE(ensure_reference_min_duration(clip, 6.0)) << console.out();
  std::vector<short> s = samples(clip);
  ASSERT_EQ(s.size(), 144000u);  // 6 s at 24 kHz, one channel
  EXPECT_TRUE(std::equal(s.begin(), s.begin() + 72000, s.begin() + 72000)) << "the second half is the clip again";
  EXPECT_TRUE(others(dir.path(), {"clip.wav"}).empty());

  // 0.2 s to 0.3 s: the clip, then its first 0.1 s.
  const std::string short_clip = (dir / "short.wav").string();
  ASSERT_TRUE(extract_reference_audio(source_audio().string(), 1, 0.2, short_clip));
  std::vector<short> before = samples(short_clip);
  ASSERT_TRUE(ensure_reference_min_duration(short_clip, 0.3));
  std::vector<short> after = samples(short_clip);
  ASSERT_EQ(after.size(), 7200u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  // The whole clip is 4800 samples, so the remaining 2400 must equal its beginning.
  EXPECT_TRUE(std::equal(after.begin() + 4800, after.end(), before.begin()));
  EXPECT_EQ(console.out(), "");
}

TEST(ReferenceClip, LengthGuards) {
  testing::TempDir dir;
  testing::ConsoleCapture console;
  const std::string almost = (dir / "almost.wav").string();
  ASSERT_TRUE(extract_reference_audio(source_audio().string(), 0, 0.295, almost));
  const std::string bytes = testing::read_file(almost);
  // 0.295 + 0.01 is 0.305, which reaches 0.3, so the function returns before FFmpeg is started.
  // The minimum may also be given as text.
  EXPECT_TRUE(ensure_reference_min_duration(almost, "0.3"));  // within the 0.01 s tolerance
  EXPECT_EQ(testing::read_file(almost), bytes) << "left untouched";

  // A header with no frames: false, and FFmpeg never runs.
  const std::string empty = (dir / "empty.wav").string();
  {
    SF_INFO info{};
    info.samplerate = 24000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    sf_close(sf_open(empty.c_str(), SFM_WRITE, &info));
  }
  EXPECT_FALSE(ensure_reference_min_duration(empty, 0.3));
  EXPECT_EQ(console.out(), "");

  struct Case {
    std::string path;
    Json min;
    std::string line_start;
  };
  // "long" fails while the minimum is converted, before the clip is opened; the other two fail
  // when the clip's length is read.
  const Case cases[] = {
      {almost, "long", "[ExtractRef] Error extending reference inside cue boundary: could not convert"},
      {(dir / "missing.wav").string(), 0.3, "[ExtractRef] Error extending reference inside cue boundary: "},
      {dir.write("text.wav", "not a sound").string(), 0.3, "[ExtractRef] Error extending reference inside cue boundary: "},
  };
  for (const Case& c : cases) {
    console.clear();
    EXPECT_FALSE(ensure_reference_min_duration(c.path, c.min));
    EXPECT_EQ(console.out().rfind(c.line_start, 0), 0u) << console.out();
  }
  EXPECT_EQ(testing::read_file(almost), bytes);
  EXPECT_TRUE(others(dir.path(), {"almost.wav", "empty.wav", "text.wav"}).empty());
}

TEST(ReferenceClip, TrimSilenceKeepsTheSpeech) {
  testing::TempDir dir;
  testing::ConsoleCapture console;
  // Half a second of silence, 1 s of tone and another half second of silence: 2 s in all, of which
  // about 1 s should remain.
  const fs::path padded = testing::cached_media(
      "ref-padded.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=24000:duration=1", "-af", "adelay=500,apad=pad_dur=0.5",
                         "-ac", "1", "-c:a", "pcm_s16le", "{out}"});
  const std::string clip = (dir / "take.WAV").string();
  // Trimming replaces the clip in place, so it works on a copy and the cached file stays usable.
  fs::copy_file(padded, clip);
  ASSERT_TRUE(trim_silence(clip)) << console.out();
  EXPECT_NEAR(sound::duration_seconds(clip), 1.0, 0.12);
  EXPECT_TRUE(others(dir.path(), {"take.WAV"}).empty());
  EXPECT_FALSE(trim_silence((dir / "gone.wav").string()));
  EXPECT_EQ(console.out().rfind("[Trim] Error trimming silence: ", 0), 0u);
}

}  // namespace
}  // namespace qvn::tts
