/*
 * Reads mixes through libsndfile, resamples them with FFTW and writes the 16-bit stereo stems. A
 * mix can be loaded whole with read_mixture or streamed in pieces through MixFile, and both refuse
 * more than two channels. StemWriter fills a temporary file that becomes the stem only at
 * commit(), so a failure on the way does not pass for a result. FFTW plans are made and destroyed
 * under one process-wide lock, while the transforms themselves run outside it.
 */
#include "vocal/stem_audio.h"

#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "base/output_file.h"

namespace qvn::vocal {

namespace {

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

struct FftwfFree {
  void operator()(void* p) const { fftwf_free(p); }
};

// FFTW's planner is not thread-safe.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

// Owns one plan. Destroying it needs the planner lock too, so a Plan must not go out of scope
// while its thread holds that lock; hence the inner blocks around the locks below.
struct Plan {
  fftwf_plan plan = nullptr;
  ~Plan() {
    if (plan) {
      std::lock_guard guard(planner_lock());
      fftwf_destroy_plan(plan);
    }
  }
};

}  // namespace

namespace {

// The caller owns the returned handle. info must come in zeroed, as libsndfile requires for
// reading.
SNDFILE* open_mix(const std::string& path, SF_INFO& info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error(fmt::format("Error opening '{}': {}", path, sf_strerror(nullptr)));
  if (info.channels > 2) {
    sf_close(file);
    throw std::runtime_error(
        fmt::format("vocal separation takes mono or stereo audio; '{}' has {} channels", path, info.channels));
  }
  return file;
}

// A read that stops short looks the same at the end of the file and on an error, so the loops call
// this afterwards to tell them apart.
void check_read(SNDFILE* file, const std::string& path) {
  if (sf_error(file) != SF_ERR_NO_ERROR) {
    throw std::runtime_error(fmt::format("Error reading '{}': {}", path, sf_strerror(file)));
  }
}

// Counted in frames: a buffer needs this many samples per channel.
constexpr sf_count_t kBlock = 65536;

}  // namespace

Mixture read_mixture(const std::string& path) {
  SF_INFO info{};
  SndFile file(open_mix(path, info));
  Mixture mix;
  mix.sample_rate = info.samplerate;
  mix.channels = info.channels;
  const std::size_t channels = static_cast<std::size_t>(info.channels);
  // The length in the header only sizes the buffers; the frames actually read decide the result.
  if (info.frames > 0) {
    mix.left.reserve(static_cast<std::size_t>(info.frames));
    if (channels == 2) mix.right.reserve(static_cast<std::size_t>(info.frames));
  }
  std::vector<float> block(static_cast<std::size_t>(kBlock) * channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlock);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      mix.left.push_back(block[static_cast<std::size_t>(i) * channels]);
      // For mono input the right channel stays empty, and callers must use the left one for both
      // sides.
      if (channels == 2) mix.right.push_back(block[static_cast<std::size_t>(i) * 2 + 1]);
    }
  }
  check_read(file.get(), path);
  return mix;
}

MixFile::MixFile(const std::string& path) : path_(path) {
  SF_INFO info{};
  file_ = open_mix(path, info);
  sample_rate_ = info.samplerate;
  channels_ = info.channels;
  block_.resize(static_cast<std::size_t>(kBlock) * static_cast<std::size_t>(channels_));
}

MixFile::~MixFile() { sf_close(file_); }

// Continues where the last call stopped and returns fewer frames than asked for only at the end of
// the file, then 0.
std::size_t MixFile::read(float* left, float* right, std::size_t frames) {
  const std::size_t channels = static_cast<std::size_t>(channels_);
  std::size_t done = 0;
  while (done < frames) {
    const sf_count_t want = static_cast<sf_count_t>(std::min<std::size_t>(frames - done, kBlock));
    const sf_count_t got = sf_readf_float(file_, block_.data(), want);
    if (got <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i, ++done) {
      left[done] = block_[i * channels];
      // Picks the last channel: index 1 of a stereo frame, index 0 of a mono one, so mono fills
      // both sides alike.
      right[done] = block_[i * channels + channels - 1];
    }
  }
  check_read(file_, path_);
  return done;
}

MixScan scan_mix(MixSource& mix) {
  MixScan scan;
  constexpr std::size_t kFrames = 65536;
  std::vector<float> left(kFrames), right(kFrames);
  // Reads the source to its end, so a caller needs a fresh one for the separation itself.
  while (const std::size_t got = mix.read(left.data(), right.data(), kFrames)) {
    scan.frames += got;
    scan.peak = mix_peak(std::span(left).first(got), std::span(right).first(got), scan.peak);
  }
  return scan;
}

std::size_t resampled_frames(std::size_t frames, int rate) {
  // The product is formed in integers before the division, and the result is cut: 8001 frames at
  // 32000 Hz give 11026.
  return static_cast<std::size_t>(static_cast<double>(frames * static_cast<std::size_t>(STEM_RATE)) / rate);
}

std::vector<float> resample_fourier(std::span<const float> x, std::size_t num) {
  const std::size_t nx = x.size();
  if (nx == 0 || num == 0) throw std::invalid_argument("resampling needs at least one sample in and out");
  // The one buffer serves both transforms, so it is sized for the longer: 48000 to 44100 needs
  // 24001 bins.
  const std::size_t bins = std::max(nx, num) / 2 + 1;
  std::unique_ptr<std::complex<float>[], FftwfFree> spec(
      static_cast<std::complex<float>*>(fftwf_malloc(bins * sizeof(std::complex<float>))));
  std::vector<float> out(num);
  if (!spec) throw std::bad_alloc();
  auto* cpx = reinterpret_cast<fftwf_complex*>(spec.get());
  {
    Plan forward;
    {
      std::lock_guard guard(planner_lock());
      // Out of place, the forward transform leaves its input alone.
      forward.plan = fftwf_plan_dft_r2c_1d(static_cast<int>(nx), const_cast<float*>(x.data()), cpx,
                                           FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    if (!forward.plan) throw std::runtime_error(fmt::format("FFTW could not plan a transform of size {}", nx));
    fftwf_execute(forward.plan);
  }
  // Keep the bins both lengths share; a shared Nyquist bin is doubled when
  // cutting (it stands for both signs) and halved when padding.
  const std::size_t n = std::min(num, nx);
  const std::size_t keep = n / 2 + 1;
  // When padding, these bins were never written by the forward transform and would feed
  // uninitialised memory to the inverse one.
  std::fill(spec.get() + keep, spec.get() + bins, std::complex<float>(0.0f, 0.0f));
  if (n % 2 == 0) {
    if (num < nx) spec[n / 2] *= 2.0f;
    if (nx < num) spec[n / 2] *= 0.5f;
  }
  {
    Plan inverse;
    {
      std::lock_guard guard(planner_lock());
      inverse.plan = fftwf_plan_dft_c2r_1d(static_cast<int>(num), cpx, out.data(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    if (!inverse.plan) throw std::runtime_error(fmt::format("FFTW could not plan a transform of size {}", num));
    fftwf_execute(inverse.plan);
  }
  const float norm = static_cast<float>(1.0 / static_cast<double>(num));
  const float ratio = static_cast<float>(static_cast<double>(num) / static_cast<double>(nx));
  // FFTW does not scale its transforms; the two factors together amount to 1/nx. They are applied
  // one after the other, and merging them could change the last bit of a sample.
  for (float& v : out) v = v * norm * ratio;
  return out;
}

StemWriter::StemWriter(const std::string& path) : path_(path), out_(path) {
  SF_INFO info{};
  info.samplerate = STEM_RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // The samples go to the temporary path, while error messages name the final one.
  file_ = sf_open(out_.temp_path().c_str(), SFM_WRITE, &info);
  if (!file_) throw std::runtime_error(fmt::format("Error opening '{}': {}", path, sf_strerror(nullptr)));
}

StemWriter::~StemWriter() {
  // Reached with an open file when commit() was not called, as after a failed write.
  if (file_) sf_close(file_);
}

void StemWriter::write(std::span<const float> interleaved) {
  // Stems of a loud mix may pass full scale: clipped here rather than
  // wrapped round. (libsndfile's own clipping mode truncates every sample
  // toward minus infinity instead of rounding it.)
  constexpr std::size_t kSamples = 2 * kBlock;
  for (std::size_t start = 0; start + 1 < interleaved.size(); start += kSamples) {
    // Clearing the lowest bit keeps whole frames in a part, so an odd last sample is dropped.
    const std::span<const float> part =
        interleaved.subspan(start, std::min(kSamples, interleaved.size() - start) & ~std::size_t{1});
    block_.assign(part.begin(), part.end());
    for (float& v : block_) v = std::clamp(v, -1.0f, 1.0f);
    const sf_count_t frames = static_cast<sf_count_t>(block_.size() / 2);
    if (sf_writef_float(file_, block_.data(), frames) != frames) {
      throw std::runtime_error(fmt::format("Error writing '{}': {}", path_, sf_strerror(file_)));
    }
  }
}

void StemWriter::commit() {
  SNDFILE* file = file_;
  // Cleared before closing, so the destructor cannot close the file again if the error below is
  // thrown.
  file_ = nullptr;
  // Closing completes the WAV header and may fail, so it has to come before out_.commit().
  if (const int err = sf_close(file); err != 0) {
    throw std::runtime_error(fmt::format("Error writing '{}': {}", path_, sf_error_number(err)));
  }
  out_.commit();
}

void write_stem(const std::string& path, std::span<const float> interleaved) {
  StemWriter stem(path);
  stem.write(interleaved);
  stem.commit();
}

std::optional<double> audio_seconds(const std::string& path) {
  SF_INFO info{};
  SndFile file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file || info.samplerate <= 0) return std::nullopt;
  return static_cast<double>(info.frames) / info.samplerate;
}

}  // namespace qvn::vocal
