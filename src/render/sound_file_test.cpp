#include "render/sound_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "advanced/prepared_audio.h"
#include "testing/temp_dir.h"

namespace qvn::render {
namespace {

namespace fs = std::filesystem;

// frames of a quiet ramp written by libsndfile itself in the given format.
void write_with_libsndfile(const fs::path& path, int format, int channels, int rate, sf_count_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> samples(static_cast<std::size_t>(frames * channels));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 400.0f;
  ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
  ASSERT_EQ(sf_close(file), 0);
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PlainWavShape, HeaderAgreesWithLibsndfileOnEveryFormatWeWrite) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    int format, channels, rate;
    sf_count_t frames;
  };
  const Case cases[] = {
      {"float_stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 22050},
      {"float_mono_48k", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, 777},
      {"pcm16_stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1001},
      {"pcm16_mono_one_frame", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, 1},
      {"rf64_float", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 2, 44100, 4410},
      {"rf64_pcm16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, 44100, 333},
      {"wavex_float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 2, 44100, 100},
      {"float_six_channels", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 6, 44100, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".wav");
    write_with_libsndfile(path, c.format, c.channels, c.rate, c.frames);
    const std::optional<WavShape> shape = read_plain_wav_shape(path.string());
    ASSERT_TRUE(shape.has_value());
    SoundReader reader(path.string());
    EXPECT_EQ(shape->sample_rate, reader.sample_rate());
    EXPECT_EQ(shape->channels, reader.channels());
    EXPECT_EQ(shape->frames, reader.frames());
    EXPECT_EQ(shape->frames, c.frames);
    if (c.rate == 44100) {
      EXPECT_EQ(advanced::_read_prepared_sample_count(path.string()), c.frames);
    }
  }
}

TEST(PlainWavShape, AnythingOddIsLeftToLibsndfile) {
  testing::TempDir dir;
  const fs::path good = dir / "good.wav";
  write_with_libsndfile(good, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 1000);
  const std::string bytes = bytes_of(good);
  const std::size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  auto patched = [&](std::size_t at, std::string with) {
    std::string b = bytes;
    b.replace(at, with.size(), with);
    return b;
  };
  const fs::path pcm24 = dir / "pcm24.wav";
  write_with_libsndfile(pcm24, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, 10);
  const fs::path aiff = dir / "tone.aiff";
  write_with_libsndfile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 10);
  struct Case {
    const char* name;
    std::string bytes;  // empty: the file is already there
  };
  const Case cases[] = {
      {"truncated", bytes.substr(0, bytes.size() - 100)},
      {"longer_than_its_riff_size", bytes + std::string(16, '\0')},
      {"unfinished_data_size", patched(data + 4, std::string(4, '\0'))},
      {"data_not_whole_frames", patched(data + 4, std::string("\x3f\x1f\0\0", 4))},
      {"unknown_chunk_before_data", patched(bytes.find("PEAK"), "JUNK")},
      {"big_endian", patched(0, "RIFX")},
      {"header_only", bytes.substr(0, 20)},
      {"pcm24", ""},
      {"tone.aiff", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.bytes.empty() ? (std::string(c.name) == "pcm24" ? pcm24 : aiff) : dir / c.name;
    if (!c.bytes.empty()) write_bytes(path, c.bytes);
    EXPECT_FALSE(read_plain_wav_shape(path.string()).has_value());
  }
  EXPECT_FALSE(read_plain_wav_shape((dir / "missing.wav").string()).has_value());
  EXPECT_FALSE(read_plain_wav_shape(dir.path().string()).has_value());

  // A cut entry still gets libsndfile's count, as before the header fast path.
  const fs::path cut = dir / "truncated";
  EXPECT_EQ(advanced::_read_prepared_sample_count(cut.string()), SoundReader(cut.string()).frames());
  EXPECT_LT(SoundReader(cut.string()).frames(), 1000);
}

}  // namespace
}  // namespace qvn::render
