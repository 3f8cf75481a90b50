#include "render/sound_file.h"

#include "render/float_kernels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>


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

Pcm16WavWriter::Pcm16WavWriter(const std::string& path, int channels, int sample_rate, bool rf64)
    : path_(path), channels_(channels) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = sample_rate;
  info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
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

void Pcm16WavWriter::write_clipped(std::span<const float> interleaved) {
  clipped_.resize(interleaved.size());
  std::transform(interleaved.begin(), interleaved.end(), clipped_.begin(),
                 [](float v) { return std::clamp(v, -1.0f, 1.0f); });
  write(clipped_);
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

namespace qvn::render {

namespace {

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

bool tag_is(const unsigned char* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// The tail every standard extensible sub-format GUID shares.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<WavShape> read_plain_wav_shape(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[512];
  const ssize_t got = ::pread(file.fd, head, sizeof head, 0);
  if (got < 12) return std::nullopt;
  const auto size = static_cast<std::size_t>(got);
  const bool rf64 = tag_is(head, "RF64");
  if (!(tag_is(head, "RIFF") || rf64) || !tag_is(head + 8, "WAVE")) return std::nullopt;
  if (rf64 ? le32(head + 4) != 0xFFFFFFFFu : le32(head + 4) + std::uint64_t{8} != file_size) return std::nullopt;

  std::optional<std::uint64_t> ds64_data;
  std::optional<WavShape> shape;
  int bytes_per_sample = 0;
  std::size_t at = 12;
  while (at + 8 <= size) {
    const unsigned char* chunk = head + at;
    const std::uint32_t length = le32(chunk + 4);
    const unsigned char* body = chunk + 8;
    const std::size_t body_at = at + 8;
    if (tag_is(chunk, "data")) {
      if (!shape) return std::nullopt;
      std::uint64_t data = length;
      if (rf64) {
        if (length != 0xFFFFFFFFu || !ds64_data) return std::nullopt;
        data = *ds64_data;
      }
      const std::uint64_t block = static_cast<std::uint64_t>(shape->channels) * bytes_per_sample;
      if (data == 0 || data % block != 0 || body_at + data > file_size) return std::nullopt;
      shape->frames = static_cast<std::int64_t>(data / block);
      return shape;
    }
    // Only the chunks libsndfile itself writes ahead of the data, each whole
    // in what was read and of even length (no padding to reason about).
    if (length % 2 != 0 || body_at + length > size) return std::nullopt;
    if (tag_is(chunk, "ds64")) {
      // Without a table of further sizes, which libsndfile reads its own way.
      if (!rf64 || ds64_data || at != 12 || length != 28 || le32(body + 24) != 0) return std::nullopt;
      if (le64(body) + 8 != file_size) return std::nullopt;
      ds64_data = le64(body + 8);
    } else if (tag_is(chunk, "fmt ")) {
      if (shape || length < 16 || (rf64 && !ds64_data)) return std::nullopt;
      std::uint16_t format = le16(body);
      const std::uint16_t channels = le16(body + 2);
      const std::uint32_t rate = le32(body + 4);
      const std::uint16_t align = le16(body + 12);
      const std::uint16_t bits = le16(body + 14);
      if (format == 0xFFFE) {
        if (length < 40 || le16(body + 16) < 22 || le16(body + 18) != bits ||
            std::memcmp(body + 26, kGuidTail, sizeof kGuidTail) != 0) {
          return std::nullopt;
        }
        format = le16(body + 24);
      } else if (length != 16 && !(length == 18 && le16(body + 16) == 0)) {
        return std::nullopt;
      }
      if (!((format == 1 && bits == 16) || (format == 3 && bits == 32))) return std::nullopt;
      if (channels == 0 || rate == 0 || rate > 0x7FFFFFFFu || align != channels * (bits / 8) ||
          le32(body + 8) != rate * align) {
        return std::nullopt;
      }
      bytes_per_sample = bits / 8;
      shape = WavShape{static_cast<int>(rate), channels, 0};
    } else if (tag_is(chunk, "PEAK")) {
      // libsndfile refuses a peak chunk that does not fit the channels.
      if (!shape || length != 8 + 8 * static_cast<std::uint32_t>(shape->channels) || le32(body) != 1) {
        return std::nullopt;
      }
    } else if (!tag_is(chunk, "fact") || length != 4) {
      return std::nullopt;
    }
    at = body_at + length;
  }
  return std::nullopt;
}

}  // namespace qvn::render
