// The audio side of a separation: reading the mix with libsndfile, bringing
// it to 44.1 kHz with the Fourier method, and writing the 16-bit stems.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/output_file.h"
#include "vocal/mdx_inference.h"

struct sf_private_tag;

namespace qvn::vocal {

inline constexpr int STEM_RATE = 44100;

// One or two channels of float samples; right is empty for a mono file.
struct Mixture {
  std::vector<float> left;
  std::vector<float> right;
  int sample_rate = 0;
  int channels = 0;
  std::size_t frames() const { return left.size(); }
};

// The whole file as 32-bit float. Throws std::runtime_error "Error opening
// '<path>': <reason>" when libsndfile rejects it, and for more than two
// channels (the model separates stereo only).
Mixture read_mixture(const std::string& path);

// A sound file read front to back as float frames, a mono file as the same
// channel twice. Opening throws as read_mixture does.
class MixFile : public MixSource {
 public:
  explicit MixFile(const std::string& path);
  ~MixFile() override;
  MixFile(const MixFile&) = delete;
  MixFile& operator=(const MixFile&) = delete;

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  std::size_t read(float* left, float* right, std::size_t frames) override;

 private:
  std::string path_;
  sf_private_tag* file_ = nullptr;
  int sample_rate_ = 0;
  int channels_ = 0;
  std::vector<float> block_;
};

// The frame count and largest absolute sample of what a mix delivers, read
// to its end.
struct MixScan {
  std::size_t frames = 0;
  float peak = 0.0f;
};
MixScan scan_mix(MixSource& mix);

// One 16-bit PCM stereo WAV at 44.1 kHz written front to back under a
// temporary name beside path; it takes that name on commit() and goes away
// without it. Samples are rounded to 16 bits; those beyond full scale are
// clipped.
class StemWriter {
 public:
  explicit StemWriter(const std::string& path);
  ~StemWriter();
  StemWriter(const StemWriter&) = delete;
  StemWriter& operator=(const StemWriter&) = delete;

  void write(std::span<const float> interleaved);
  void commit();

 private:
  std::string path_;
  outfile::PendingOutput out_;
  sf_private_tag* file_ = nullptr;
  std::vector<float> block_;
};

// Both stems of a separation as a StemSink; commit() puts the vocal stem in
// place, then the instrumental one.
class StemFiles : public StemSink {
 public:
  StemFiles(const std::string& vocals_path, const std::string& instrumental_path)
      : vocals_(vocals_path), instrumental_(instrumental_path) {}
  void write(std::span<const float> vocals, std::span<const float> instrumental) override {
    vocals_.write(vocals);
    instrumental_.write(instrumental);
  }
  void commit() {
    vocals_.commit();
    instrumental_.commit();
  }

 private:
  StemWriter vocals_, instrumental_;
};

// scipy.signal.resample of one channel: the spectrum cut or zero-padded to
// num samples (the Nyquist bin split or joined), scaled by num / x.size().
std::vector<float> resample_fourier(std::span<const float> x, std::size_t num);

// The frame count a rate change gives: frames * 44100 / rate, truncated.
std::size_t resampled_frames(std::size_t frames, int rate);

// Writes interleaved stereo frames as a 16-bit PCM WAV at 44.1 kHz under a
// temporary name beside path, then renames it into place. Samples are
// rounded to 16 bits; those beyond full scale are clipped.
void write_stem(const std::string& path, std::span<const float> interleaved);

// Frames divided by the sample rate, from the file's header; nullopt when
// it cannot be read.
std::optional<double> audio_seconds(const std::string& path);

}  // namespace qvn::vocal
