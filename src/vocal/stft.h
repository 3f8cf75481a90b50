// The STFT pair between stereo audio and the model's four-channel
// spectrogram (left real, left imaginary, right real, right imaginary; bins
// from DC upward; frames centred on multiples of the hop). Periodic Hann
// window, reflect padding by n_fft / 2, transforms in double precision,
// weighted overlap-add divided by the summed squared window, float results.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qvn::vocal {

// A float32 spectrogram laid out [channel][bin][frame], 4 channels.
struct Spectrogram {
  int bins = 0;
  int frames = 0;
  std::vector<float> data;
};

// Frames of the forward transform of length samples: 1 + length / hop.
int stft_frames(std::size_t length, int hop_length);

// Forward transform of two equally long channels (at least n_fft / 2 + 1
// samples each), keeping bins 0 .. dim_f - 1. The _into form writes
// 4 x dim_f x stft_frames() values to out.
Spectrogram stft_forward(std::span<const float> left, std::span<const float> right, int n_fft, int hop_length,
                         int dim_f);
void stft_forward_into(std::span<const float> left, std::span<const float> right, int n_fft, int hop_length,
                       int dim_f, float* out);

// Inverse of a spectrogram [4][bins][frames] with bins <= n_fft / 2 + 1
// (missing top bins count as 0): (frames - 1) x hop samples per channel,
// written to left and right.
void stft_inverse_into(const float* spec, int bins, int frames, int n_fft, int hop_length, std::span<float> left,
                       std::span<float> right);

}  // namespace qvn::vocal
