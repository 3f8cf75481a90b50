#include "render/sound_file.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvn::render {

SoundReader::SoundReader(const std::string& path) : path_(path) {
  file_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (!file_) throw SoundFileError("Error opening '" + path + "': " + sf_strerror(nullptr));
}

SoundReader::~SoundReader() {
  if (file_) sf_close(file_);
}

void SoundReader::seek(std::int64_t frame) {
  if (sf_seek(file_, frame, SEEK_SET) != frame) {
    throw SoundFileError("Error seeking in '" + path_ + "': " + sf_strerror(file_));
  }
}

std::size_t SoundReader::read(float* out, std::size_t count) {
  sf_count_t n = sf_readf_float(file_, out, static_cast<sf_count_t>(count));
  if (n < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
    throw SoundFileError("Error reading '" + path_ + "': " + sf_strerror(file_));
  }
  return static_cast<std::size_t>(n);
}

void SoundReader::read_exact(float* out, std::size_t count) {
  if (read(out, count) != count) throw SoundFileError("'" + path_ + "' ended early");
}

SampleBuffer read_whole(const std::string& path) {
  SoundReader reader(path);
  SampleBuffer buffer;
  buffer.channels = static_cast<std::size_t>(reader.channels());
  // The header's count may promise more than the file holds: keep what reads.
  std::size_t want = reader.frames() > 0 ? static_cast<std::size_t>(reader.frames()) : 0;
  buffer.samples.resize(want * buffer.channels);
  std::size_t got = want ? reader.read(buffer.samples.data(), want) : 0;
  buffer.samples.resize(got * buffer.channels);
  return buffer;
}

void float_to_pcm16(std::span<const float> in, std::int16_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // cvtps2dq rounds by the current mode (nearest even), as lrintf does.
  const __m128 scale = _mm_set1_ps(32767.0f);
  for (; i + 8 <= in.size(); i += 8) {
    __m128i lo = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(in.data() + i), scale));
    __m128i hi = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(in.data() + i + 4), scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo, hi));
  }
#endif
  for (; i < in.size(); ++i) out[i] = static_cast<std::int16_t>(std::lrintf(in[i] * 32767.0f));
}

Pcm16WavWriter::Pcm16WavWriter(const std::string& path, int channels, int sample_rate)
    : path_(path), channels_(channels) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = sample_rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file_) throw SoundFileError("Error opening '" + path + "': " + sf_strerror(nullptr));
}

Pcm16WavWriter::~Pcm16WavWriter() {
  if (file_) sf_close(file_);
}

void Pcm16WavWriter::write(std::span<const float> interleaved) {
  pcm_.resize(interleaved.size());
  float_to_pcm16(interleaved, pcm_.data());
  write_pcm(pcm_);
}

void Pcm16WavWriter::write_pcm(std::span<const std::int16_t> interleaved) {
  sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels_));
  if (sf_writef_short(file_, interleaved.data(), frames) != frames) {
    throw SoundFileError("Error writing '" + path_ + "': " + sf_strerror(file_));
  }
}

void Pcm16WavWriter::close() {
  if (!file_) return;
  int error = sf_error(file_);
  std::string reason = error ? sf_strerror(file_) : "";
  int closed = sf_close(file_);
  file_ = nullptr;
  if (error || closed) throw SoundFileError("Error writing '" + path_ + "': " + (error ? reason : sf_error_number(closed)));
}

}  // namespace qvn::render
