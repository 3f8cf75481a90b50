/*
 * Makes audio for tests and measures it. Generated samples go through one libsndfile writer that
 * serves both sample formats, while the RF64 header is put together byte by byte so that its
 * declared data size can be chosen freely. In the other direction, media is converted by an ffmpeg
 * process to a temporary float WAV and read back into memory. Samples are interleaved throughout,
 * so lengths are counted in frames and multiplied by the channel count for indexing.
 */
#include "testing/audio.h"

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace qvn::testing {

namespace {

void write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels, int sample_rate,
               int subtype) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = sample_rate;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  // Integer division drops a trailing incomplete frame: 7 samples in 2 channels write 3 frames.
  sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  sf_count_t n = sf_writef_float(f, interleaved.data(), frames);
  // Closing before the check releases the handle on the throwing path too.
  sf_close(f);
  if (n != frames) throw std::runtime_error("short write to " + path.string());
}

}  // namespace

void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
                     int sample_rate) {
  write_wav(path, interleaved, channels, sample_rate, SF_FORMAT_PCM_16);
}

void write_float_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
                     int sample_rate) {
  write_wav(path, interleaved, channels, sample_rate, SF_FORMAT_FLOAT);
}

// Only the ds64 data size follows the argument; the overall size, the frame count and the 24 bytes
// of samples stay fixed. Any value other than 24 therefore makes a header that disagrees with its
// content.
std::string rf64_float_bytes(std::uint64_t data_size) {
  std::string b;
  // WAV numbers are little-endian, so the low byte goes first: 44100 is 0xAC44 and is written as
  // 44 AC. The wider writers build on this one, low half first.
  auto u16 = [&](std::uint16_t v) { b.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}); };
  auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  auto u64 = [&](std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    u32(static_cast<std::uint32_t>(v >> 32));
  };
  b += "RF64";
  // All ones in a 32-bit size field of RF64 sends the reader to the ds64 chunk for the real size.
  u32(0xFFFFFFFFu);
  b += "WAVEds64";
  // The ds64 body is three 64-bit numbers and one 32-bit number: 3 * 8 + 4 = 28 bytes.
  u32(28);
  u64(96);  // the whole file less its first 8 bytes
  u64(data_size);
  u64(3);  // frames
  u32(0);  // no table of further sizes
  b += "fmt ";
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(44100);
  // Bytes per second: each frame has 2 channels of 4 bytes, so 8 bytes, which is also the block
  // size written next.
  u32(44100 * 8);
  u16(8);
  u16(32);
  b += "data";
  u32(0xFFFFFFFFu);  // see ds64
  b.append(24, '\0');
  return b;
}

// The frame count is truncated, so 0.5 s at 44100 Hz gives 22050 frames. The wave starts at phase
// zero.
std::vector<float> sine(double seconds, double frequency, double amplitude, int channels, int sample_rate) {
  auto frames = static_cast<std::size_t>(seconds * sample_rate);
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) /
                                                     sample_rate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

// Pools the samples of all channels into one mean. The range is cut to the frames present, and an
// empty or reversed range gives 0 instead of dividing by zero.
double rms(const std::vector<float>& interleaved, int channels, double from_s, double to_s, int sample_rate) {
  auto ch = static_cast<std::size_t>(channels);
  std::size_t frames = interleaved.size() / ch;
  auto from = std::min(frames, static_cast<std::size_t>(from_s * sample_rate));
  auto to = std::min(frames, static_cast<std::size_t>(to_s * sample_rate));
  if (to <= from) return 0.0;
  double sum = 0.0;
  for (std::size_t i = from * ch; i < to * ch; ++i) sum += static_cast<double>(interleaved[i]) * interleaved[i];
  return std::sqrt(sum / static_cast<double>((to - from) * ch));
}

std::vector<float> decode_audio(const std::filesystem::path& media) {
  TempDir dir("qvn-decode-");
  auto wav = dir / "decoded.wav";
  // The -nostdin flag keeps ffmpeg from reading the test's own standard input, and pcm_f32le keeps
  // the decoded samples as floats.
  auto r = proc::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", media.string(), "-map", "0:a:0", "-ac", "2",
                      "-ar", "44100", "-c:a", "pcm_f32le", wav.string()});
  if (!r.ok()) throw std::runtime_error("cannot decode " + media.string() + ": " + r.output);
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot read " + wav.string());
  // libsndfile counts frames here, so the buffer needs frames times channels floats.
  std::vector<float> out(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(f, out.data(), info.frames);
  sf_close(f);
  return out;
}

}  // namespace qvn::testing
