// Sound files through libsndfile: reading frames as floats in -1..1 (its
// standard scaling, exact for 16-bit PCM), and writing 16-bit PCM WAV.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::render {

struct SoundFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SoundReader {
 public:
  // Throws SoundFileError with libsndfile's reason when the file does not open.
  explicit SoundReader(const std::string& path);
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  std::int64_t frames() const { return info_.frames; }
  int channels() const { return info_.channels; }
  int sample_rate() const { return info_.samplerate; }
  int major_format() const { return info_.format & SF_FORMAT_TYPEMASK; }

  // The file holds 16-bit samples in this machine's byte order.
  bool raw_pcm16() const { return raw_pcm16_; }
  // Those samples as they are (raw_pcm16() only); returns the frames read.
  std::size_t read_pcm16(std::int16_t* out, std::size_t count);

  void seek(std::int64_t frame);
  // Reads up to `count` frames (interleaved) into out; returns the frames read.
  std::size_t read(float* out, std::size_t count);
  // Reads exactly `count` frames or throws.
  void read_exact(float* out, std::size_t count);

 private:
  std::string path_;
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
  bool raw_pcm16_ = false;  // 16-bit samples in this machine's byte order: read raw
  std::vector<std::int16_t> raw_;
};

// What libsndfile reports for a 32-bit float WAV file exactly as libsndfile
// writes one, taken from its header in one read: "RIFF" sized to the file,
// then "fmt " (16 bytes, IEEE float), "fact" (the frame count), "PEAK" (one
// entry a channel) and "data" running exactly to the end of the file, with
// at least one whole frame. nullopt for any other file: those go to
// libsndfile, which alone decides what they hold.
struct WavShape {
  int sample_rate = 0;
  int channels = 0;
  std::int64_t frames = 0;
};
std::optional<WavShape> read_plain_wav_shape(const std::string& path);

// A RIFF or RF64 WAVE file whose header (for RF64 the sizes in its ds64
// chunk) or one of its first 64 chunk headers declares more bytes than the
// file holds: a file cut short, which libsndfile would read as if the rest
// were never meant to be there. The chunks are walked up to the first id
// that is not four printable characters. false for any other file.
bool wav_declares_more_than_file(const std::string& path);

// The whole file as interleaved floats.
struct SampleBuffer {
  std::vector<float> samples;  // frames x channels
  std::size_t channels = 0;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};
SampleBuffer read_whole(const std::string& path);

// A 16-bit PCM WAV written block by block.
class Pcm16WavWriter {
 public:
  // rf64: an RF64 header, for data past a plain RIFF header's 4 GiB.
  Pcm16WavWriter(const std::string& path, int channels, int sample_rate, bool rf64 = false);
  ~Pcm16WavWriter();
  Pcm16WavWriter(const Pcm16WavWriter&) = delete;
  Pcm16WavWriter& operator=(const Pcm16WavWriter&) = delete;

  // Floats converted as libsndfile converts them (x * 32767, rounded to
  // nearest even); values must lie within -1..1.
  void write(std::span<const float> interleaved);
  // The same, with values beyond full scale clipped first (the library's
  // own conversion wraps them round, and its clipping mode uses another
  // scale).
  void write_clipped(std::span<const float> interleaved);
  // Samples already converted.
  void write_pcm(std::span<const std::int16_t> interleaved);
  // Flushes and closes; throws when the data did not reach the file.
  void close();

 private:
  std::string path_;
  int channels_;
  SNDFILE* file_ = nullptr;
  std::vector<float> clipped_;
  std::vector<std::int16_t> pcm_;
};

// An existing 16-bit PCM file, frames read and rewritten in place.
class Pcm16Editor {
 public:
  explicit Pcm16Editor(const std::string& path);
  ~Pcm16Editor();
  Pcm16Editor(const Pcm16Editor&) = delete;
  Pcm16Editor& operator=(const Pcm16Editor&) = delete;

  int channels() const { return info_.channels; }
  void read(std::int64_t frame, std::int16_t* out, std::size_t frames);
  void write(std::int64_t frame, const std::int16_t* in, std::size_t frames);
  void close();

 private:
  std::string path_;
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
};

// x * 32767 rounded to nearest, ties to even, as libsndfile's float to
// 16-bit conversion; |x| <= 1.
void float_to_pcm16(std::span<const float> in, std::int16_t* out);

}  // namespace qvn::render
