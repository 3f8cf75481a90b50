#include "vocal/stft.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <exception>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace qvn::vocal {

namespace {

// Frames are transformed in blocks, so the strided [bin][frame] layout is
// read and written a cache line at a time rather than a float at a time.
constexpr int kBlock = 16;

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T>
FftwBuffer<T> fftw_buffer(std::size_t count) {
  auto* p = static_cast<T*>(fftw_malloc(sizeof(T) * std::max<std::size_t>(count, 1)));
  if (!p) throw std::bad_alloc();
  return FftwBuffer<T>(p);
}

// One transform size: its window and its two plans. Plans are made once per
// size with FFTW_ESTIMATE (measuring costs seconds), kept for the process and
// only executed afterwards, on fftw_malloc'ed buffers, which is safe from any
// thread.
struct Transform {
  int n = 0;
  int bins = 0;  // n / 2 + 1
  // Spacing of the spectra of one block: a multiple of 64 bytes, so every
  // spectrum keeps the alignment the plans were made with.
  std::size_t slot = 0;
  std::vector<double> window;
  fftw_plan r2c = nullptr;
  fftw_plan c2r = nullptr;

  explicit Transform(int size) : n(size), bins(size / 2 + 1), window(static_cast<std::size_t>(size)) {
    slot = (static_cast<std::size_t>(bins) + 3) & ~std::size_t{3};
    for (int i = 0; i < n; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n);
    auto real = fftw_buffer<double>(static_cast<std::size_t>(n));
    auto cpx = fftw_buffer<fftw_complex>(static_cast<std::size_t>(bins));
    r2c = fftw_plan_dft_r2c_1d(n, real.get(), cpx.get(), FFTW_ESTIMATE);
    c2r = fftw_plan_dft_c2r_1d(n, cpx.get(), real.get(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (!r2c || !c2r) throw std::runtime_error("FFTW could not plan a transform of size " + std::to_string(n));
  }

  // FFTW's planner is not thread-safe.
  static std::mutex& planner_lock() {
    static std::mutex lock;
    return lock;
  }
};

const Transform& transform(int n_fft) {
  if (n_fft < 2 || n_fft % 2 != 0) throw std::invalid_argument("STFT size must be even: " + std::to_string(n_fft));
  static auto* cache = new std::map<int, std::unique_ptr<Transform>>;
  std::lock_guard guard(Transform::planner_lock());
  auto& slot = (*cache)[n_fft];
  if (!slot) slot = std::make_unique<Transform>(n_fft);
  return *slot;
}

// numpy's "reflect" padding, repeated for pads longer than the signal.
std::ptrdiff_t reflect(std::ptrdiff_t i, std::ptrdiff_t length) {
  if (length == 1) return 0;
  const std::ptrdiff_t period = 2 * (length - 1);
  i %= period;
  if (i < 0) i += period;
  return i < length ? i : period - i;
}

void forward_channel(const Transform& tf, std::span<const float> x, int hop, int dim_f, int frames, float* re_out,
                     float* im_out) {
  const int n = tf.n;
  const std::ptrdiff_t half = n / 2;
  const auto length = static_cast<std::ptrdiff_t>(x.size());
  auto frame = fftw_buffer<double>(static_cast<std::size_t>(n));
  auto spectra = fftw_buffer<fftw_complex>(static_cast<std::size_t>(kBlock) * tf.slot);
  for (int t0 = 0; t0 < frames; t0 += kBlock) {
    const int count = std::min(kBlock, frames - t0);
    for (int b = 0; b < count; ++b) {
      const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t0 + b) * hop - half;
      if (start >= 0 && start + n <= length) {
        for (int j = 0; j < n; ++j) frame[j] = static_cast<double>(x[start + j]) * tf.window[j];
      } else {
        for (int j = 0; j < n; ++j) frame[j] = static_cast<double>(x[reflect(start + j, length)]) * tf.window[j];
      }
      fftw_execute_dft_r2c(tf.r2c, frame.get(), spectra.get() + b * tf.slot);
    }
    for (int k = 0; k < dim_f; ++k) {
      float* re = re_out + static_cast<std::size_t>(k) * frames + t0;
      float* im = im_out + static_cast<std::size_t>(k) * frames + t0;
      for (int b = 0; b < count; ++b) {
        const fftw_complex& c = spectra[b * tf.slot + k];
        re[b] = static_cast<float>(c[0]);
        im[b] = static_cast<float>(c[1]);
      }
    }
  }
}

// Runs fn(0) and fn(1) side by side: the channels share nothing, so the
// result is the same as one after the other, in half the time.
template <typename Fn>
void for_both_channels(Fn fn) {
  std::exception_ptr failure;
  {
    std::jthread right([&] {
      try {
        fn(1);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    fn(0);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int stft_frames(std::size_t length, int hop_length) { return 1 + static_cast<int>(length / hop_length); }

void stft_forward_into(std::span<const float> left, std::span<const float> right, int n_fft, int hop_length,
                       int dim_f, float* out) {
  const Transform& tf = transform(n_fft);
  if (left.size() != right.size()) throw std::invalid_argument("STFT channels differ in length");
  if (left.empty()) throw std::invalid_argument("STFT of an empty signal");
  if (dim_f < 1 || dim_f > tf.bins) throw std::invalid_argument("STFT bins out of range");
  // The padded signal holds n_fft + length samples: 1 + length / hop frames.
  const int frames = stft_frames(left.size(), hop_length);
  const std::size_t plane = static_cast<std::size_t>(dim_f) * frames;
  for_both_channels([&](int c) {
    forward_channel(tf, c == 0 ? left : right, hop_length, dim_f, frames, out + 2 * c * plane, out + (2 * c + 1) * plane);
  });
}

Spectrogram stft_forward(std::span<const float> left, std::span<const float> right, int n_fft, int hop_length,
                         int dim_f) {
  Spectrogram s;
  s.bins = dim_f;
  s.frames = stft_frames(left.size(), hop_length);
  s.data.resize(4 * static_cast<std::size_t>(s.bins) * s.frames);
  stft_forward_into(left, right, n_fft, hop_length, dim_f, s.data.data());
  return s;
}

void stft_inverse_into(const float* spec, int bins, int frames, int n_fft, int hop_length, std::span<float> left,
                       std::span<float> right) {
  const Transform& tf = transform(n_fft);
  if (bins < 1 || bins > tf.bins || frames < 1) throw std::invalid_argument("inverse STFT shape out of range");
  const int n = tf.n;
  const std::size_t out_len = static_cast<std::size_t>(n) + static_cast<std::size_t>(frames - 1) * hop_length;
  const std::size_t kept = static_cast<std::size_t>(frames - 1) * hop_length;
  if (left.size() < kept || right.size() < kept) throw std::invalid_argument("inverse STFT output too short");

  // Summed squared window, shared by both channels.
  std::vector<double> win_sum(out_len, 0.0);
  for (int t = 0; t < frames; ++t) {
    double* w = win_sum.data() + static_cast<std::size_t>(t) * hop_length;
    for (int j = 0; j < n; ++j) w[j] += tf.window[j] * tf.window[j];
  }
  for (double& w : win_sum) {
    if (!(w > 1e-8)) w = 1.0;
  }
  std::vector<double> scaled_window(tf.window);  // irfft's 1/n folded into the window
  for (double& w : scaled_window) w /= n;

  const std::size_t plane = static_cast<std::size_t>(bins) * frames;
  for_both_channels([&](int c) {
    auto inputs = fftw_buffer<fftw_complex>(static_cast<std::size_t>(kBlock) * tf.slot);
    auto frame = fftw_buffer<double>(static_cast<std::size_t>(n));
    std::vector<double> output(out_len, 0.0);
    const float* re_in = spec + (2 * c) * plane;
    const float* im_in = spec + (2 * c + 1) * plane;
    for (int t0 = 0; t0 < frames; t0 += kBlock) {
      const int count = std::min(kBlock, frames - t0);
      for (int k = 0; k < tf.bins; ++k) {
        for (int b = 0; b < count; ++b) {
          fftw_complex& z = inputs[b * tf.slot + k];
          if (k < bins) {
            z[0] = re_in[static_cast<std::size_t>(k) * frames + t0 + b];
            z[1] = im_in[static_cast<std::size_t>(k) * frames + t0 + b];
          } else {
            z[0] = z[1] = 0.0;
          }
        }
      }
      for (int b = 0; b < count; ++b) {
        fftw_complex* z = inputs.get() + b * tf.slot;
        // A real signal's DC and Nyquist bins carry no imaginary part.
        z[0][1] = 0.0;
        z[tf.bins - 1][1] = 0.0;
        fftw_execute_dft_c2r(tf.c2r, z, frame.get());
        double* o = output.data() + static_cast<std::size_t>(t0 + b) * hop_length;
        for (int j = 0; j < n; ++j) o[j] += frame[j] * scaled_window[j];
      }
    }
    std::span<float> dst = c == 0 ? left : right;
    const std::size_t half = static_cast<std::size_t>(n / 2);
    for (std::size_t i = 0; i < kept; ++i) dst[i] = static_cast<float>(output[half + i] / win_sum[half + i]);
  });
}

}  // namespace qvn::vocal
