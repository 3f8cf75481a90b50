#include "render/sound_file.h"

#include "render/float_kernels.h"

#include <cmath>


namespace qvn::render {

namespace {

// Closes a file that was written; a write error noted on the way, or one
// while the header is finished, is thrown.
void close_written(SNDFILE*& file, const std::string& path) {
  if (!file) return;
  int error = sf_error(file);
  std::string reason = error ? sf_strerror(file) : "";
  int closed = sf_close(file);
  file = nullptr;
  if (error || closed) throw SoundFileError("Error writing '" + path + "': " + (error ? reason : sf_error_number(closed)));
}

}  // namespace

SoundReader::SoundReader(const std::string& path) : path_(path) {
  file_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (!file_) throw SoundFileError("Error opening '" + path + "': " + sf_strerror(nullptr));
  raw_pcm16_ = (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
               sf_command(file_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE;
}

SoundReader::~SoundReader() {
  if (file_) sf_close(file_);
}

void SoundReader::seek(std::int64_t frame) {
  if (sf_seek(file_, frame, SEEK_SET) != frame) {
    throw SoundFileError("Error seeking in '" + path_ + "': " + sf_strerror(file_));
  }
}

std::size_t SoundReader::read_pcm16(std::int16_t* out, std::size_t count) {
  const auto channels = static_cast<std::size_t>(info_.channels);
  sf_count_t bytes = sf_read_raw(file_, out, static_cast<sf_count_t>(count * channels * 2));
  if (bytes < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
    throw SoundFileError("Error reading '" + path_ + "': " + sf_strerror(file_));
  }
  return static_cast<std::size_t>(bytes) / (2 * channels);
}

std::size_t SoundReader::read(float* out, std::size_t count) {
  if (raw_pcm16_) {
    // The library's own scaling, without its generic conversion loop.
    // Read in pieces, so a whole-file read needs no second buffer of its size.
    const auto channels = static_cast<std::size_t>(info_.channels);
    constexpr std::size_t kPiece = 1 << 15;
    raw_.resize(std::min(count, kPiece) * channels);
    std::size_t done = 0;
    while (done < count) {
      std::size_t want = std::min(count - done, kPiece);
      std::size_t got = read_pcm16(raw_.data(), want);
      pcm16_to_float(raw_.data(), got * channels, out + done * channels);
      done += got;
      if (got < want) break;
    }
    return done;
  }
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

void float_to_pcm16(std::span<const float> in, std::int16_t* out) { pcm16_with_peak(in.data(), in.size(), out); }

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
  close_written(file_, path_);
}

Pcm16Editor::Pcm16Editor(const std::string& path) : path_(path) {
  file_ = sf_open(path.c_str(), SFM_RDWR, &info_);
  if (!file_) throw SoundFileError("Error opening '" + path + "': " + sf_strerror(nullptr));
}

Pcm16Editor::~Pcm16Editor() {
  if (file_) sf_close(file_);
}

void Pcm16Editor::read(std::int64_t frame, std::int16_t* out, std::size_t frames) {
  auto n = static_cast<sf_count_t>(frames);
  if (sf_seek(file_, frame, SEEK_SET) != frame || sf_readf_short(file_, out, n) != n) {
    throw SoundFileError("Error reading '" + path_ + "': " + sf_strerror(file_));
  }
}

void Pcm16Editor::write(std::int64_t frame, const std::int16_t* in, std::size_t frames) {
  auto n = static_cast<sf_count_t>(frames);
  if (sf_seek(file_, frame, SEEK_SET) != frame || sf_writef_short(file_, in, n) != n) {
    throw SoundFileError("Error writing '" + path_ + "': " + sf_strerror(file_));
  }
}

void Pcm16Editor::close() {
  close_written(file_, path_);
}

}  // namespace qvn::render
