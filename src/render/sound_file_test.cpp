/*
 * Checks the WAV header reading of read_plain_wav_shape and wav_declares_more_than_file against
 * libsndfile, which both writes the sample files and gives the reference answer through
 * SoundReader. entry_check and libsndfile_verdict reduce their results to strings of one
 * vocabulary (a frame count, an error message or "unreadable"), so a single EXPECT_EQ compares
 * successes and failures alike. The first test runs over whole files in several formats; the
 * second patches the bytes of one good float WAV and sorts the results into files cut short and
 * files that are merely unusual.
 */
#include "render/sound_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "advanced/prepared_audio.h"
#include "testing/audio.h"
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
  // gtest's ASSERT macros need a function returning void, and a failure here leaves this helper
  // without stopping the calling test.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> samples(static_cast<std::size_t>(frames * channels));
  // The ramp peaks at 199 / 400 = 0.4975, well inside full scale, so integer formats do not clip
  // it.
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

// What the entry check should answer for a file that is whole: libsndfile's
// verdict.
std::string libsndfile_verdict(const fs::path& path) {
  try {
    SoundReader reader(path.string());
    // The rate is judged before the length, so an empty file at another rate reports the rate. The
    // 48000 and 16000 Hz cases end here, and entry_check has to give the same wording.
    if (reader.sample_rate() != 44100) return "cached cue has the wrong sample rate";
    if (reader.frames() <= 0) return "cached cue is empty";
    return std::to_string(reader.frames());
  } catch (const SoundFileError&) {
    return "unreadable";
  }
}

std::string entry_check(const fs::path& path) {
  try {
    // The SoundFileError handler comes first so that a decoding failure becomes "unreadable"
    // whatever its message; other runtime errors keep their text for the comparison.
    return std::to_string(advanced::_read_prepared_sample_count(path.string()));
  } catch (const SoundFileError&) {
    return "unreadable";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(PlainWavShape, HeaderAgreesWithLibsndfileOnEveryFormatWeWrite) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    int format, channels, rate;
    sf_count_t frames;
    bool header_only;  // float WAV as our entries: no libsndfile needed
  };
  const Case cases[] = {
      {"float_stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 22050, true},
      {"float_mono_48k", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, 777, true},
      {"float_six_channels", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 6, 44100, 50, true},
      {"float_one_frame", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 1, true},
      {"pcm16_stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1001, false},
      {"pcm16_mono_one_frame", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, 1, false},
      {"rf64_float", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 2, 44100, 4410, false},
      {"rf64_pcm16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, 44100, 333, false},
      {"wavex_float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 2, 44100, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".wav");
    write_with_libsndfile(path, c.format, c.channels, c.rate, c.frames);
    const std::optional<WavShape> shape = read_plain_wav_shape(path.string());
    // The shape must be missing for PCM, RF64 and WAVEX even though those files are whole; an
    // ASSERT, because the checks below depend on this outcome.
    ASSERT_EQ(shape.has_value(), c.header_only);
    EXPECT_FALSE(wav_declares_more_than_file(path.string()));
    SoundReader reader(path.string());
    EXPECT_EQ(reader.frames(), c.frames);
    if (shape) {
      EXPECT_EQ(shape->sample_rate, reader.sample_rate());
      EXPECT_EQ(shape->channels, reader.channels());
      EXPECT_EQ(shape->frames, reader.frames());
    }
    EXPECT_EQ(entry_check(path), libsndfile_verdict(path));
  }
}

TEST(PlainWavShape, AnythingOddIsLeftToLibsndfileAndAnythingCutIsRefused) {
  testing::TempDir dir;
  const fs::path good = dir / "good.wav";
  write_with_libsndfile(good, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 1000);
  const std::string bytes = bytes_of(good);
  // Offset of the chunk's four-letter id; its size field follows at data + 4. With 1000 stereo
  // float frames that field holds 1000 * 2 * 4 = 8000.
  const std::size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // Overwrites in place with as many bytes as it removes, so offsets measured in the good file
  // still hold in the patched one.
  auto patched = [](std::string b, std::size_t at, std::string with) { return b.replace(at, with.size(), with); };
  auto le32 = [](std::uint32_t v) {
    // Low byte first, as RIFF sizes are stored: 8008 is 0x1F48 and becomes the bytes 48 1F 00 00.
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The RIFF size leaves out its own eight bytes of id and size. Appending an empty chunk
  // therefore raises it by 8, while raising it by 2 with nothing appended points past the end.
  const auto riff_size = static_cast<std::uint32_t>(bytes.size() - 8);
  // The name must equal that of its case below, whose empty bytes leave this file as written.
  const fs::path pcm24 = dir / "pcm24";
  write_with_libsndfile(pcm24, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, 10);
  const fs::path aiff = dir / "tone.aiff";
  write_with_libsndfile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 10);
  struct Case {
    const char* name;
    std::string bytes;  // empty: the file is already there
    bool cut;           // its header declares more than the file holds
  };
  // A size of 8008 claims one 8-byte frame too many, while 7999 fits in the file but is no
  // multiple of 8. The wrapping RF64 size is 80 below 2^64, so adding an offset of 80 or more in
  // 64 bits would give a small, harmless-looking end.
  const Case cases[] = {
      {"truncated", bytes.substr(0, bytes.size() - 100), true},
      {"cut_to_100_bytes", bytes.substr(0, 100), true},
      {"header_only", bytes.substr(0, 20), true},
      {"data_size_past_the_end", patched(bytes, data + 4, le32(8008)), true},
      {"riff_size_past_the_end", patched(bytes, 4, le32(riff_size + 2)), true},
      // libsndfile takes the last "data" chunk: none of the frames.
      {"second_empty_data_chunk", patched(bytes, 4, le32(riff_size + 8)) + "data" + le32(0), false},
      {"rf64_data_size_wrapping_round", testing::rf64_float_bytes(0xFFFFFFFFFFFFFFB0u), true},
      {"rf64_right_sizes", testing::rf64_float_bytes(24), false},
      {"longer_than_its_riff_size", bytes + std::string(16, '\0'), false},
      {"unfinished_data_size", patched(bytes, data + 4, le32(0)), false},
      {"data_not_whole_frames", patched(bytes, data + 4, le32(7999)), false},
      {"fact_disagrees", patched(bytes, bytes.find("fact") + 8, le32(999)), false},
      {"unknown_chunk_before_data", patched(bytes, bytes.find("PEAK"), "JUNK"), false},
      {"big_endian", patched(bytes, 0, "RIFX"), false},
      {"pcm24", "", false},
      {"tone.aiff", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (!c.bytes.empty()) write_bytes(path, c.bytes);
    EXPECT_FALSE(read_plain_wav_shape(path.string()).has_value());
    EXPECT_EQ(wav_declares_more_than_file(path.string()), c.cut);
    // A cut file must be refused with this fixed message whatever libsndfile makes of it; the
    // others must get libsndfile's own answer.
    EXPECT_EQ(entry_check(path), c.cut ? "cached cue is truncated" : libsndfile_verdict(path));
  }
  // Pins the reference itself, so that the loop's comparison cannot pass merely because both sides
  // answer "unreadable".
  EXPECT_EQ(libsndfile_verdict(dir / "second_empty_data_chunk"), "cached cue is empty");
  // 24 data bytes make 3 frames of 8 bytes.
  EXPECT_EQ(libsndfile_verdict(dir / "rf64_right_sizes"), "3");
  // A missing path and a directory give "no shape" and "not cut" rather than an exception.
  EXPECT_FALSE(read_plain_wav_shape((dir / "missing.wav").string()).has_value());
  EXPECT_FALSE(read_plain_wav_shape(dir.path().string()).has_value());
  EXPECT_FALSE(wav_declares_more_than_file((dir / "missing.wav").string()));
  EXPECT_FALSE(wav_declares_more_than_file(dir.path().string()));
}

}  // namespace
}  // namespace qvn::render
