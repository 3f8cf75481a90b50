// Element-wise float loops of the mixer, vectorised where the machine has
// SSE2. Each element gets exactly the IEEE single-precision operations the
// plain loop would do, so results never depend on the vector width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::render {

// The largest |x| (0 for an empty range; NaNs are passed over).
float max_abs(const float* x, std::size_t n);
// Index of the first / last element with |x| > limit, or n when none.
std::size_t first_above(const float* x, std::size_t n, float limit);
std::size_t last_above(const float* x, std::size_t n, float limit);
// dst[i] += src[i]
void add_into(float* dst, const float* src, std::size_t n);
// dst[i] += src[i] * k (the product rounded first)
void add_scaled_into(float* dst, const float* src, std::size_t n, float k);
// x[i] = x[i] * k
void scale_in_place(float* x, std::size_t n, float k);
// s[i] / 32768, as libsndfile scales 16-bit samples to floats.
void pcm16_to_float(const std::int16_t* s, std::size_t n, float* out);
// dst[i] += (s[i] / 32768) * k: 16-bit samples as libsndfile scales them, then the gain.
void add_pcm16_scaled_into(float* dst, const std::int16_t* s, std::size_t n, float k);
// x[i] * 32767 rounded to nearest even into out[i] (|x| <= 1, as libsndfile
// converts floats to 16 bits); returns the largest |x[i]|.
float pcm16_with_peak(const float* x, std::size_t n, std::int16_t* out);

}  // namespace qvn::render
