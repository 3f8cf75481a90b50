/*
 * Checks the forward STFT against a direct per-frame DFT, then feeds its output to the inverse and
 * compares the samples with the input. The direct check uses small transforms, where the slow
 * definition is affordable. The round trips use 6144-point frames with a hop of 1024. Both
 * directions share one layout, [channel][bin][frame] in a flat vector, so the tests index it by
 * hand wherever they read or clear single bins.
 */
#include "vocal/stft.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace qvn::vocal {
namespace {

constexpr double kRoundTrip = 1e-5;

// The rate is fixed at 44100. A non-zero phase makes the first sample non-zero, e.g. 0.8 *
// sin(1.0) = 0.67, so an error at the very edge of the signal shows.
std::vector<float> tone(std::size_t n, double hz, double amplitude = 0.5, double phase = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 44100.0 + phase));
  }
  return out;
}

// Looks at the first n samples only, and both vectors must hold at least that many; this lets a
// shortened inverse be compared with its longer input.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b, std::size_t n) {
  double worst = 0;
  for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
  return worst;
}

// The textbook definition, sample by sample: mirror padding, periodic Hann,
// a plain DFT per frame.
std::complex<double> reference_bin(const std::vector<float>& x, int n_fft, int hop, int frame, int bin) {
  // Signed, because the index below goes negative in the left padding. The reflection loop needs
  // at least two samples: with one it would bounce between -1 and 1 forever.
  const auto len = static_cast<long>(x.size());
  std::complex<double> sum = 0;
  for (int j = 0; j < n_fft; ++j) {
    // Frame t is centred on sample t * hop. With 5 samples and n_fft 16, frame 0 starts at -8,
    // which reflects to 8 and then to 2 * 4 - 8 = 0.
    long i = static_cast<long>(frame) * hop - n_fft / 2 + j;
    while (i < 0 || i >= len) i = i < 0 ? -i : 2 * (len - 1) - i;  // reflect about the edge samples
    double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / n_fft);
    sum += double(x[i]) * w * std::polar(1.0, -2 * std::numbers::pi * bin * j / n_fft);
  }
  return sum;
}

TEST(Stft, ForwardMatchesTheDefinition) {
  // The cases give 10, 2 and 63 frames, so the last block of 16 is partly filled in each. A dim_f
  // of 8 drops the Nyquist bin of a 16-point transform, while 9 and 33 keep every bin.
  struct Case {
    std::size_t length;
    int n_fft, hop, dim_f;
  };
  // Lengths off the hop grid, and one shorter than the pad (mirrored again).
  for (const Case& c : {Case{37, 16, 4, 8}, Case{5, 16, 4, 9}, Case{1000, 64, 16, 33}}) {
    SCOPED_TRACE(c.length);
    std::vector<float> left(c.length), right(c.length);
    for (std::size_t i = 0; i < c.length; ++i) {
      left[i] = static_cast<float>(std::sin(0.37 * i) + 0.1 * (i % 7));
      right[i] = static_cast<float>(std::cos(1.3 * i) - 0.05 * (i % 5));
    }
    Spectrogram s = stft_forward(left, right, c.n_fft, c.hop, c.dim_f);
    // Fatal checks, since the loops below use these sizes to index the data.
    ASSERT_EQ(s.frames, static_cast<int>(1 + c.length / c.hop));
    ASSERT_EQ(s.bins, c.dim_f);
    for (int t = 0; t < s.frames; ++t) {
      for (int k = 0; k < c.dim_f; ++k) {
        auto at = [&](int ch) { return double(s.data[(static_cast<std::size_t>(ch) * c.dim_f + k) * s.frames + t]); };
        std::complex<double> l = reference_bin(left, c.n_fft, c.hop, t, k);
        std::complex<double> r = reference_bin(right, c.n_fft, c.hop, t, k);
        ASSERT_NEAR(at(0), l.real(), 1e-5) << t << " " << k;
        ASSERT_NEAR(at(1), l.imag(), 1e-5) << t << " " << k;
        ASSERT_NEAR(at(2), r.real(), 1e-5) << t << " " << k;
        ASSERT_NEAR(at(3), r.imag(), 1e-5) << t << " " << k;
      }
    }
  }
}

TEST(Stft, ChunkShapesAndSineRoundTrip) {
  // 261120 is 255 * 1024, which gives 256 frames, and the inverse returns (256 - 1) * 1024
  // samples, the whole input.
  const std::size_t n = 261120;
  std::vector<float> left = tone(n, 1000), right = tone(n, 440, 0.8, 1.0);
  Spectrogram s = stft_forward(left, right, 6144, 1024, 3072);
  EXPECT_EQ(s.bins, 3072);
  EXPECT_EQ(s.frames, 256);
  std::vector<float> back_l(n), back_r(n);
  stft_inverse_into(s.data.data(), s.bins, s.frames, 6144, 1024, back_l, back_r);
  // Float precision everywhere, the first and last samples included (the
  // spectrogram itself is float, so a few float steps of the peak bin).
  EXPECT_LT(max_abs_diff(left, back_l, n), kRoundTrip);
  EXPECT_LT(max_abs_diff(right, back_r, n), kRoundTrip);
  EXPECT_NEAR(back_l[0], left[0], kRoundTrip);
  EXPECT_NEAR(back_l[n - 1], left[n - 1], kRoundTrip);

  // Off the hop grid: the tail past the last whole hop is cut.
  const std::size_t odd = 10000;
  // 10000 / 1024 truncates to 9, so there are 10 frames and 9216 samples come back; the last 784
  // have no counterpart.
  std::vector<float> short_l(left.begin(), left.begin() + odd), short_r(right.begin(), right.begin() + odd);
  Spectrogram t = stft_forward(short_l, short_r, 6144, 1024, 3072);
  std::vector<float> out_l((t.frames - 1) * 1024), out_r(out_l.size());
  ASSERT_EQ(out_l.size(), 9216u);
  stft_inverse_into(t.data.data(), t.bins, t.frames, 6144, 1024, out_l, out_r);
  EXPECT_LT(max_abs_diff(short_l, out_l, out_l.size()), kRoundTrip);
}

TEST(Stft, InverseFillsMissingTopBinsWithZero) {
  const std::size_t n = 20480;
  std::vector<float> left(n), right(n);
  for (std::size_t i = 0; i < n; ++i) {  // content right at half the sample rate
    left[i] = (i % 2 ? 0.5f : -0.5f) + 0.1f * std::sin(0.01f * i);
    right[i] = 0.3f * std::sin(0.2f * i);
  }
  Spectrogram full = stft_forward(left, right, 6144, 1024, 3073);
  std::vector<float> a_l(n), a_r(n), b_l(n), b_r(n), c_l(n), c_r(n);
  stft_inverse_into(full.data.data(), 3073, full.frames, 6144, 1024, a_l, a_r);
  EXPECT_LT(max_abs_diff(left, a_l, n), kRoundTrip);  // all 3073 bins used as they are

  Spectrogram cut = stft_forward(left, right, 6144, 1024, 3072);
  stft_inverse_into(cut.data.data(), 3072, cut.frames, 6144, 1024, b_l, b_r);
  Spectrogram zeroed = full;
  for (int ch = 0; ch < 4; ++ch) {
    // Clears bin 3072, the Nyquist bin, in all four planes.
    for (int t = 0; t < full.frames; ++t) zeroed.data[(static_cast<std::size_t>(ch) * 3073 + 3072) * full.frames + t] = 0;
  }
  stft_inverse_into(zeroed.data.data(), 3073, zeroed.frames, 6144, 1024, c_l, c_r);
  // Exact equality holds because the inverse fills absent bins with zeros, so both calls transform
  // identical numbers.
  EXPECT_EQ(b_l, c_l);
  EXPECT_EQ(b_r, c_r);
  // The Hann window also spreads the alternating part into bin 3071, which is kept, so the bound
  // sits well below its 0.5 amplitude.
  EXPECT_GT(max_abs_diff(left, b_l, n), 0.1);  // the Nyquist content is gone

  // The outputs start at 1 so that samples the inverse failed to write would be noticed.
  std::vector<float> silence(4 * 3072 * 256, 0.0f), z_l(261120, 1.0f), z_r(261120, 1.0f);
  stft_inverse_into(silence.data(), 3072, 256, 6144, 1024, z_l, z_r);
  EXPECT_EQ(z_l, std::vector<float>(261120, 0.0f));
  EXPECT_EQ(z_r, std::vector<float>(261120, 0.0f));
}

}  // namespace
}  // namespace qvn::vocal
