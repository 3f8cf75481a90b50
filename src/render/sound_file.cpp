/*
 * Reads sound files as floats, writes and edits 16-bit PCM through libsndfile, and examines WAV
 * headers directly from their bytes. Each reader, writer or editor owns one libsndfile handle.
 * Output should be finished with close(), which throws on a write error, because the destructors
 * close the handle without reporting anything. The two header checks open the file themselves and
 * share no state with the classes.
 */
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
  // A null handle means close() has already run, so a second call does nothing.
  if (!file) return;
  int error = sf_error(file);
  // The text is fetched now because sf_close frees the handle it is read from.
  std::string reason = error ? sf_strerror(file) : "";
  int closed = sf_close(file);
  // Cleared before the throw, so the owner's destructor does not close the handle a second time.
  file = nullptr;
  if (error || closed) throw SoundFileError("Error writing '" + path + "': " + (error ? reason : sf_error_number(closed)));
}

}  // namespace

SoundReader::SoundReader(const std::string& path) : path_(path) {
  file_ = sf_open(path.c_str(), SFM_READ, &info_);
  // With no handle to ask, a null argument gives the reason for the last failed open.
  if (!file_) throw SoundFileError("Error opening '" + path + "': " + sf_strerror(nullptr));
  // Raw reads skip the library's byte swapping, so they are used only when the samples are 16-bit
  // PCM and already in this machine's order.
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
  // The raw call counts bytes, not frames: 100 stereo frames ask for 400 bytes, and 400 bytes read
  // are returned as 100 frames.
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
    // Counted in frames: a read of 70000 is done as 32768, 32768 and 4464.
    constexpr std::size_t kPiece = 1 << 15;
    raw_.resize(std::min(count, kPiece) * channels);
    std::size_t done = 0;
    while (done < count) {
      std::size_t want = std::min(count - done, kPiece);
      std::size_t got = read_pcm16(raw_.data(), want);
      pcm16_to_float(raw_.data(), got * channels, out + done * channels);
      done += got;
      // A short piece means the data has ended; the caller sees it as a count below the one
      // requested.
      if (got < want) break;
    }
    return done;
  }
  sf_count_t n = sf_readf_float(file_, out, static_cast<sf_count_t>(count));
  // A short count alone can simply be the end of the file, so the error state is what tells a
  // failure apart.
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
  // The conversion buffers are members so that later blocks can reuse their memory.
  pcm_.resize(interleaved.size());
  float_to_pcm16(interleaved, pcm_.data());
  write_pcm(pcm_);
}

void Pcm16WavWriter::write_clipped(std::span<const float> interleaved) {
  clipped_.resize(interleaved.size());
  // Clipped into a separate buffer because the input is read-only; 1.5 becomes 1.0 and is then
  // written as 32767.
  std::transform(interleaved.begin(), interleaved.end(), clipped_.begin(),
                 [](float v) { return std::clamp(v, -1.0f, 1.0f); });
  write(clipped_);
}

void Pcm16WavWriter::write_pcm(std::span<const std::int16_t> interleaved) {
  // Callers pass whole frames: the division would leave a trailing partial frame unwritten.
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
  // Every access seeks to an absolute frame first, so reads and writes can alternate in any order.
  // Fewer frames than requested is an error here, not an end-of-file result.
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
  // Built from single bytes, so neither the host's byte order nor the alignment of p matters.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

bool tag_is(const unsigned char* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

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
  // Only a regular file has a size that the header's lengths can be compared with.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[512];
  const ssize_t got = ::pread(file.fd, head, sizeof head, 0);
  if (got < 12) return std::nullopt;
  const auto size = static_cast<std::size_t>(got);
  // The RIFF size leaves out its own first 8 bytes. The 64-bit 8 keeps the sum from wrapping when
  // the field is near 4 GiB.
  if (!tag_is(head, "RIFF") || !tag_is(head + 8, "WAVE") || le32(head + 4) + std::uint64_t{8} != file_size) {
    return std::nullopt;
  }
  // "fmt ", "fact" and "PEAK" at the places libsndfile puts them, then the
  // data, all of it up to the end of the file.
  const unsigned char* fmt = head + 12;
  if (size < 36 || !tag_is(fmt, "fmt ") || le32(fmt + 4) != 16) return std::nullopt;
  const std::uint32_t channels = le16(fmt + 10);
  const std::uint32_t rate = le32(fmt + 12);
  const std::uint64_t block = std::uint64_t{4} * channels;
  // Format tag 3 is IEEE float. A stereo file has 8-byte frames, so at 48000 Hz its byte rate must
  // be 384000. Rejecting zero channels here also keeps the divisions by block below from dividing
  // by zero.
  if (le16(fmt + 8) != 3 || channels == 0 || rate == 0 || rate > 0x7FFFFFFFu || le16(fmt + 20) != block ||
      le16(fmt + 22) != 32 || le32(fmt + 16) != rate * block) {
    return std::nullopt;
  }
  const unsigned char* fact = head + 36;
  const unsigned char* peak = head + 48;
  // 12 bytes of RIFF header, 24 of "fmt ", 12 of "fact" and 16 of "PEAK" make 64, plus 8 for each
  // channel's peak. For stereo the data header is at 80 and the samples start at 88.
  const std::size_t data_at = 64 + 8 * std::size_t{channels};
  // The size test comes first so that the later ones stay within the bytes read. With a 512-byte
  // head, files of more than 55 channels give nullopt.
  if (size < data_at + 8 || !tag_is(fact, "fact") || le32(fact + 4) != 4 || !tag_is(peak, "PEAK") ||
      le32(peak + 4) != 8 + 8 * channels || le32(peak + 8) != 1 || !tag_is(head + data_at, "data")) {
    return std::nullopt;
  }
  const std::uint64_t data = le32(head + data_at + 4);
  // For 100 stereo frames the data size is 800, the file 888 bytes long and the "fact" count 100.
  if (data == 0 || data != file_size - (data_at + 8) || data % block != 0 || le32(fact + 8) != data / block) {
    return std::nullopt;
  }
  return WavShape{static_cast<int>(rate), static_cast<int>(channels), static_cast<std::int64_t>(data / block)};
}

bool wav_declares_more_than_file(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  struct stat st{};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < 12) return false;
  // The RIFF header, and the start of an RF64 file's ds64 chunk.
  unsigned char head[36];
  const ssize_t got = ::pread(file.fd, head, sizeof head, 0);
  if (got < 12) return false;
  const bool rf64 = tag_is(head, "RF64");
  if (!(rf64 || tag_is(head, "RIFF")) || !tag_is(head + 8, "WAVE")) return false;
  std::uint64_t riff = le32(head + 4);
  std::optional<std::uint64_t> ds64_data;
  // The ds64 chunk keeps its 64-bit RIFF size at offset 20 and its data size at 28, so all 36
  // bytes are needed. A 32-bit size of 0xFFFFFFFF means that the ds64 value applies.
  if (rf64 && got == sizeof head && tag_is(head + 12, "ds64") && le32(head + 16) >= 16) {
    if (riff == 0xFFFFFFFFu) riff = le64(head + 20);
    ds64_data = le64(head + 28);
    if (*ds64_data > file_size) return true;
  }
  // The file is known to have at least 12 bytes, so the subtraction cannot wrap.
  if (riff > file_size - 8) return true;
  // Chunk by chunk, as libsndfile walks them, until bytes that cannot be a
  // chunk id (samples, after a data chunk whose size is too small); a file
  // with more chunks than this is left to libsndfile.
  constexpr int kMaxChunks = 64;
  std::uint64_t at = 12;
  for (int n = 0; n < kMaxChunks && at + 8 <= file_size; ++n) {
    unsigned char chunk[8];
    if (::pread(file.fd, chunk, sizeof chunk, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof chunk)) break;
    if (!std::all_of(chunk, chunk + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; })) break;
    std::uint64_t length = le32(chunk + 4);
    if (ds64_data && length == 0xFFFFFFFFu && tag_is(chunk, "data")) length = *ds64_data;
    const std::uint64_t body = at + 8;
    // The loop condition guarantees that body is within the file. In a file of 1000 bytes with a
    // body at 44, a length of 956 just fits and 957 returns true.
    if (length > file_size - body) return true;
    // RIFF chunks are padded to an even length: a 5-byte body at 44 puts the next header at 50.
    at = body + length + (length & 1);
  }
  return false;
}

}  // namespace qvn::render
