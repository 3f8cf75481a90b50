/*
 * Scans, mixes and converts blocks of samples for the mixer, with no state between calls. Where
 * SSE2 is present, a vector loop takes groups of four or eight elements and leaves its index at
 * the first one not yet handled; the plain loop below it finishes from there, or does the whole
 * range on other machines. Loads and stores of sample data are the unaligned kind, so a block may
 * start at any element.
 */
#include "render/float_kernels.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvn::render {

#if defined(__SSE2__)
namespace {
// -0.0f has just the sign bit set, and andnot clears that bit in the four lanes: -1.5 becomes 1.5,
// and a NaN stays a NaN.
inline __m128 abs_ps(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
}  // namespace
#endif

float max_abs(const float* x, std::size_t n) {
  std::size_t i = 0;
  float peak = 0.0f;
#if defined(__SSE2__)
  __m128 m = _mm_setzero_ps();
  // maxps returns its second operand when either one is NaN, so m has to stay second: a NaN sample
  // then leaves the peak so far in place.
  for (; i + 4 <= n; i += 4) m = _mm_max_ps(abs_ps(_mm_loadu_ps(x + i)), m);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m);
  peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  // The order matters here too: std::max returns its first argument when the comparison with a NaN
  // is false.
  for (; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

std::size_t first_above(const float* x, std::size_t n, float limit) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 l = _mm_set1_ps(limit);
  while (i + 4 <= n && !_mm_movemask_ps(_mm_cmpgt_ps(abs_ps(_mm_loadu_ps(x + i)), l))) i += 4;
#endif
  // The vector loop stops at a group that holds a hit without saying where. With n = 10 and the
  // first hit at 6, it stops at i = 4 and this loop tests 4, 5 and 6.
  for (; i < n; ++i) {
    if (std::fabs(x[i]) > limit) return i;
  }
  return n;
}

std::size_t last_above(const float* x, std::size_t n, float limit) {
  std::size_t i = n;
#if defined(__SSE2__)
  const __m128 l = _mm_set1_ps(limit);
  while (i >= 4 && !_mm_movemask_ps(_mm_cmpgt_ps(abs_ps(_mm_loadu_ps(x + i - 4)), l))) i -= 4;
#endif
  // i is one past the next element to test, so it is lowered first and index 0 is still reached.
  // With n = 10 and the last hit at 3, group 6..9 is clear, group 2..5 stops the vector loop, and
  // 5, 4 and 3 are tested here.
  while (i > 0) {
    --i;
    if (std::fabs(x[i]) > limit) return i;
  }
  return n;
}

// dst and src must be the same block or not overlap: four sums are formed before they are stored,
// so a shifted overlap would differ from the plain loop.
void add_into(float* dst, const float* src, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), _mm_loadu_ps(src + i)));
#endif
  for (; i < n; ++i) dst[i] += src[i];
}

void add_scaled_into(float* dst, const float* src, std::size_t n, float k) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 kk = _mm_set1_ps(k);
  for (; i + 4 <= n; i += 4) {
    // Multiply and add are separate steps, as a fused operation would round once and could change
    // the last bit.
    _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), _mm_mul_ps(_mm_loadu_ps(src + i), kk)));
  }
#endif
  for (; i < n; ++i) dst[i] += src[i] * k;
}

void scale_in_place(float* x, std::size_t n, float k) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 kk = _mm_set1_ps(k);
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, _mm_mul_ps(_mm_loadu_ps(x + i), kk));
#endif
  for (; i < n; ++i) x[i] = x[i] * k;
}

void pcm16_to_float(const std::int16_t* s, std::size_t n, float* out) {
  // A power of two, so the product is exact: -32768 gives -1.0 and 16384 gives 0.5.
  constexpr float unit = 1.0f / 32768.0f;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 u = _mm_set1_ps(unit);
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Pairing a sample with itself fills both halves of a 32-bit lane, and the arithmetic shift
    // then leaves it sign-extended: 0xFFFE becomes 0xFFFEFFFE, then -2.
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)), u));
    _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)), u));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<float>(s[i]) * unit;
}

void add_pcm16_scaled_into(float* dst, const std::int16_t* s, std::size_t n, float k) {
  constexpr float unit = 1.0f / 32768.0f;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 u = _mm_set1_ps(unit);
  const __m128 kk = _mm_set1_ps(k);
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128 lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)), u);
    __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)), u);
    _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), _mm_mul_ps(lo, kk)));
    _mm_storeu_ps(dst + i + 4, _mm_add_ps(_mm_loadu_ps(dst + i + 4), _mm_mul_ps(hi, kk)));
  }
#endif
  // The same operations in the same order as pcm16_to_float followed by add_scaled_into, without a
  // buffer between them.
  for (; i < n; ++i) dst[i] += (static_cast<float>(s[i]) * unit) * k;
}

float pcm16_with_peak(const float* x, std::size_t n, std::int16_t* out) {
  std::size_t i = 0;
  float peak = 0.0f;
#if defined(__SSE2__)
  // cvtps2dq rounds by the current mode (nearest even), as lrintf does.
  const __m128 scale = _mm_set1_ps(32767.0f);
  __m128 m = _mm_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    __m128 a = _mm_loadu_ps(x + i);
    __m128 b = _mm_loadu_ps(x + i + 4);
    m = _mm_max_ps(abs_ps(a), m);
    m = _mm_max_ps(abs_ps(b), m);
    __m128i lo = _mm_cvtps_epi32(_mm_mul_ps(a, scale));
    __m128i hi = _mm_cvtps_epi32(_mm_mul_ps(b, scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo, hi));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m);
  peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; i < n; ++i) {
    peak = std::max(peak, std::fabs(x[i]));
    // 0.5 gives 16383.5 and rounds to 16384, while -1.0 gives -32767. The factor differs from the
    // 32768 used for reading, so a sample of 32767 read and written again comes back as 32766.
    out[i] = static_cast<std::int16_t>(std::lrintf(x[i] * 32767.0f));
  }
  return peak;
}

}  // namespace qvn::render
