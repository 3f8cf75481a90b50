// The audio side of a separation: reading the mix with libsndfile, bringing
// it to 44.1 kHz with the Fourier method, and writing the 16-bit stems.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
