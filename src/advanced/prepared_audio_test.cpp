/*
 * Checks the preparation of speech files from the limiter's arithmetic up to real FFmpeg runs.
 * Inputs are small WAV files made in a temporary folder, and expected lengths and peaks are worked
 * out from their tone, padding and volume. The cache tests build the key by hand and compare it
 * with the code's own. The tests that run FFmpeg also list the folder afterwards, to show that no
 * temporary file stays behind, and that a failed run creates no output or leaves the earlier one
 * alone.
 */
#include "advanced/prepared_audio.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "render/sound_file.h"
#include "testing/audio.h"
#include "testing/console_capture.h"
#include "testing/errors.h"
#include "testing/temp_dir.h"

namespace qvn::advanced {
namespace {

namespace fs = std::filesystem;

using testing::error_of;

// Silence, a sine of the given amplitude, silence: mono 16-bit at rate.
void write_padded_tone(const fs::path& path, double amplitude, int rate, double lead = 0.5, double tone = 1.0,
                       double tail = 0.5) {
  // Lengths in seconds become whole frames by truncation: 0.5 s at 22050 Hz is 11025 frames of
  // silence.
  std::vector<float> samples(static_cast<std::size_t>(lead * rate), 0.0f);
  std::vector<float> body = testing::sine(tone, 440, amplitude, 1, rate);
  samples.insert(samples.end(), body.begin(), body.end());
  samples.resize(samples.size() + static_cast<std::size_t>(tail * rate), 0.0f);
  testing::write_pcm16_wav(path, samples, 1, rate);
}

TEST(PreparedAudio, SoftLimitSqueezesOnlyWhatLiesAboveTheKnee) {
  struct Case {
    std::vector<float> in, out;
  };
  // In the case with a peak of 2.0 the ratio is 0.09 / 1.1, about 0.082, so 0.95 becomes about
  // 0.904. Each case holds the input first and the expected output second.
  const Case cases[] = {
      // Peak 1.5: the top 0.6 is squeezed into 0.09.
      {{1.5f, 1.2f, -1.2f, 0.9f, -0.5f, 0.0f}, {0.99f, 0.945f, -0.945f, 0.9f, -0.5f, 0.0f}},
      {{0.99f, -0.95f, 0.3f}, {0.99f, -0.95f, 0.3f}},  // a peak of exactly 0.99 changes nothing
      {{0.5f, -0.5f}, {0.5f, -0.5f}},
      {{-2.0f, 0.95f}, {-0.99f, 0.9f + 0.05f * 0.09f / 1.1f}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    render::SampleBuffer y{c.in, 2};
    soft_limit(y);
    ASSERT_EQ(y.samples.size(), c.out.size());
    // The tolerance covers single-precision rounding, as the limiter computes in float.
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_NEAR(y.samples[i], c.out[i], 1e-6) << i;
  }
}

TEST(PreparedAudio, CacheKeyKeepsThePathsCaseAndFollowsTheFilesIdentity) {
  testing::TempDir dir;
  // The two files differ in path case alone, so this test needs a file system that tells case
  // apart. The three bytes of content are the "3" in the expected key.
  const fs::path upper = dir.write("Dubs/Line 1.WAV", "abc");
  const fs::path lower = dir.write("dubs/line 1.wav", "abc");
  struct stat st{};
  ASSERT_EQ(::stat(upper.c_str(), &st), 0);
  // The separators are added as characters: a "\0" string literal would end at once and add
  // nothing.
  const std::string expected = upper.string() + '\0' +
                               std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec) + '\0' + "3" +
                               '\0' + "1.2000" + '\0' + "44100";
  EXPECT_EQ(prepared_audio_cache_key(upper.string(), 1.2), expected);
  // Relative and unnormalised paths name the same file and the same entry.
  {
    // The current folder belongs to the whole process, so it is put back at the end of this scope,
    // even after an exception and before the temporary folder is deleted.
    struct Cwd {
      fs::path old = fs::current_path();
      ~Cwd() { fs::current_path(old); }
    } restore;
    fs::current_path(dir.path());
    EXPECT_EQ(prepared_audio_cache_key("./Dubs//./Line 1.WAV", 1.2), expected);
  }

  const std::string entry = _prepared_audio_cache_path("/cache", upper.string(), 1.2);
  EXPECT_EQ(entry, "/cache/" + crypto::sha256_hex(expected) + ".wav");
  // A trailing slash on the cache folder must not give a second name for the same entry.
  EXPECT_EQ(_prepared_audio_cache_path("/cache/", upper.string(), 1.2), entry);
  // With 4 decimals 1.20001 is still "1.2000", while 1.25 is "1.2500" and moves to another entry.
  EXPECT_EQ(_prepared_audio_cache_path("/cache", upper.string(), 1.20001), entry);
  EXPECT_NE(_prepared_audio_cache_path("/cache", upper.string(), 1.25), entry);
  // Two files whose paths differ only in case are two entries.
  fs::last_write_time(lower, fs::last_write_time(upper));
  // Sizes and modification times are equal now, so only the path text can keep the entries apart.
  EXPECT_NE(_prepared_audio_cache_path("/cache", lower.string(), 1.2), entry);
  // Touching the file addresses a new entry.
  fs::last_write_time(upper, fs::last_write_time(upper) + std::chrono::seconds(1));
  // One second adds 1,000,000,000 to the nanosecond field of the key.
  EXPECT_NE(_prepared_audio_cache_path("/cache", upper.string(), 1.2), entry);
  // A source that cannot be queried has no key, so asking for its entry throws instead of
  // returning a name.
  EXPECT_EQ(error_of([&] { _prepared_audio_cache_path("/cache", (dir / "missing.wav").string(), 1.2); }),
            "[Errno 2] No such file or directory: '" + (dir / "missing.wav").string() + "'");
}

TEST(PreparedAudio, CacheFolderIsOptionalAndNeverFatal) {
  testing::TempDir dir;
  testing::ConsoleCapture console;
  EXPECT_EQ(_ensure_prepared_cache(std::nullopt), std::nullopt);
  EXPECT_EQ(_ensure_prepared_cache(""), std::nullopt);
  // Having no cache is a normal choice and prints nothing; only a folder that cannot be made is
  // logged.
  EXPECT_EQ(console.out(), "");
  const std::string nested = (dir / "a/b/cache").string();
  EXPECT_EQ(_ensure_prepared_cache(nested), nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(_ensure_prepared_cache(nested), nested);  // an existing folder is fine
  const fs::path file = dir.write("file", "x");
  // A regular file in place of a parent folder makes the creation fail even for the root user,
  // whom permission bits would not stop.
  EXPECT_EQ(_ensure_prepared_cache((file / "cache").string()), std::nullopt);
  EXPECT_EQ(console.out(), "[Timeline] 无法准备预处理缓存目录，本次不复用: [Errno 20] Not a directory: '" +
                               (file / "cache").string() + "'\n");
}

TEST(PreparedAudio, EntryCheckReadsTheHeaderOnly) {
  testing::TempDir dir;
  // The 200 values are interleaved over two channels, which makes the 100 frames expected below.
  testing::write_float_wav(dir / "ok.wav", std::vector<float>(200, 0.1f), 2, 44100);
  testing::write_float_wav(dir / "mono.wav", std::vector<float>(50, 0.1f), 1, 44100);
  testing::write_float_wav(dir / "48k.wav", std::vector<float>(200, 0.1f), 2, 48000);
  testing::write_float_wav(dir / "empty.wav", {}, 2, 44100);
  dir.write("junk.wav", "not a sound file at all");
  EXPECT_EQ(_read_prepared_sample_count((dir / "ok.wav").string()), 100);
  EXPECT_EQ(_read_prepared_sample_count((dir / "mono.wav").string()), 50);  // channels are not checked here
  EXPECT_EQ(error_of([&] { _read_prepared_sample_count((dir / "48k.wav").string()); }),
            "cached cue has the wrong sample rate");
  // A header without frames is an error and not a length of 0, so a caller cannot take it for a
  // finished cue.
  EXPECT_EQ(error_of([&] { _read_prepared_sample_count((dir / "empty.wav").string()); }), "cached cue is empty");
  EXPECT_THROW(_read_prepared_sample_count((dir / "junk.wav").string()), render::SoundFileError);
}

TEST(PreparedAudio, PreparesTrimmedFadedLimitedStereoFloat) {
  testing::TempDir dir;
  // Mono at 22050 Hz, so this input goes through both the resampling and the spreading to two
  // channels.
  write_padded_tone(dir / "quiet.wav", 0.5, 22050);
  write_padded_tone(dir / "loud.wav", 0.9, 44100);
  const fs::path out = dir / "cue_00000.wav";

  // The 20 ms kept on either side are 0.02 x 44100 = 882 frames each, so about 45864 frames are
  // expected from a file of two seconds.
  const std::int64_t frames = _prepare_tts_audio_pcm((dir / "quiet.wav").string(), out.string(), 1.2);
  // One second of tone kept with 20 ms either side (resampling blurs the edges by a few frames).
  EXPECT_NEAR(static_cast<double>(frames), 44100 + 2 * 882, 12);
  render::SoundReader reader(out.string());
  EXPECT_EQ(reader.frames(), frames);
  EXPECT_EQ(reader.channels(), 2);
  EXPECT_EQ(reader.sample_rate(), 44100);
  EXPECT_EQ(reader.major_format(), SF_FORMAT_WAV);
  // Read back from the file, so the checks cover what was written and not only what was computed.
  render::SampleBuffer y = render::read_whole(out.string());
  float peak = 0;
  for (std::size_t f = 0; f < y.frames(); ++f) {
    ASSERT_EQ(y.samples[2 * f], y.samples[2 * f + 1]);  // mono becomes two identical channels
    peak = std::max(peak, std::fabs(y.samples[2 * f]));
  }
  EXPECT_NEAR(peak, 0.6 * M_SQRT1_2, 0.01);  // 0.5 at the volume 1.2 (FFmpeg spreads mono at -3 dB)
  EXPECT_EQ(y.samples[0], 0.0f);  // faded in
  EXPECT_EQ(y.samples.back(), 0.0f);  // and out
  // Neither the decoded nor the partial temporary is left beside the output.
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"cue_00000.wav", "loud.wav", "quiet.wav"}));

  // 0.9 x 0.707 x 2 = 1.27 is squeezed to 0.99; a hard link to the old file keeps
  // the old content, so the new file arrived by rename, complete.
  fs::create_hard_link(out, dir / "old.wav");
  // Writes over the existing cue at a volume that drives the peak above the limiter's threshold.
  _prepare_tts_audio_pcm((dir / "loud.wav").string(), out.string(), 2.0);
  y = render::read_whole(out.string());
  peak = 0;
  for (float x : y.samples) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.99, 1e-6);
  EXPECT_EQ(render::SoundReader((dir / "old.wav").string()).frames(), frames);
}

TEST(PreparedAudio, FailedDecodeWritesNothing) {
  testing::TempDir dir;
  const fs::path text = dir.write("speech.wav", "this is not audio");
  const fs::path out = dir / "cue_00001.wav";
  // Text under a .wav name makes the decode step itself fail, before any output is written.
  const std::string error = error_of([&] { _prepare_tts_audio_pcm(text.string(), out.string(), 1.2); });
  EXPECT_EQ(error.rfind("TTS 音频解码失败 (exit ", 0), 0u) << error;
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"speech.wav"}));
  // A source that does not exist ends in the same decode error, since the preparation makes no
  // check of its own first.
  EXPECT_EQ(error_of([&] { _prepare_tts_audio_pcm((dir / "none.wav").string(), out.string(), 1.2); })
                .rfind("TTS 音频解码失败 (exit ", 0),
            0u);
}

TEST(PreparedAudio, MicroSpeedUpMeasuresWhatFfmpegWrote) {
  testing::TempDir dir;
  testing::write_float_wav(dir / "cue.wav", testing::sine(1.0, 300, 0.5, 2, 44100), 2, 44100);
  const fs::path sped = dir / "cue_00000_tempo.wav";
  // At 1.1 the second of audio shrinks to about 40091 frames. The tolerance of 300 allows for
  // atempo's inexact length, while the returned count must match the file exactly.
  const std::int64_t frames = _apply_micro_speedup((dir / "cue.wav").string(), 1.1, sped.string());
  EXPECT_NEAR(static_cast<double>(frames), 44100 / 1.1, 300);
  EXPECT_EQ(render::SoundReader(sped.string()).frames(), frames);
  // The input keeps its full second, as the speed-up only reads it.
  EXPECT_EQ(render::SoundReader((dir / "cue.wav").string()).frames(), 44100);

  // A failed run leaves no temporary and the earlier output as it was.
  const fs::path junk = dir.write("junk.wav", "junk");
  // The output of the first run still exists here; the failing run stops before its rename and so
  // cannot replace it.
  const std::string error = error_of([&] { _apply_micro_speedup(junk.string(), 1.05, sped.string()); });
  EXPECT_EQ(error.rfind("TTS 音频微提速失败 (exit ", 0), 0u) << error;
  EXPECT_EQ(render::SoundReader(sped.string()).frames(), frames);
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::vector<std::string>{"cue.wav", "cue_00000_tempo.wav", "junk.wav"}));
}

}  // namespace
}  // namespace qvn::advanced
