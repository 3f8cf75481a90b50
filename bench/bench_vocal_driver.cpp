// A whole separation of a 10-minute stereo file through separate_vocals
// (key, read, inference, 16-bit stems) with the stand-in model: wall time
// and peak memory against the inference step and the model's own run time;
// then the same file from the cache, and a 48 kHz mono file that needs the
// resampling. Plain main: each figure is the best of two runs of minutes
// of audio.
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>

#include <fmt/format.h>

#include "testing/console_capture.h"
#include "testing/memory_use.h"
#include "vocal/mdx_inference.h"
#include "vocal/model_store.h"
#include "vocal/onnx_session.h"
#include "vocal/separate_vocals.h"
#include "vocal/separation_driver.h"
#include "vocal/stem_audio.h"
#include "vocal/vocal_test_util.h"

namespace {

using namespace qvn::vocal;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }



struct Measured {
  double wall;
  double peak_added_mib;
  double peak_mib;  // the whole process's resident peak during the call
};

Measured separate_once(const std::string& input, const std::string& out) {
  qvn::testing::ConsoleCapture quiet;
  qvn::testing::reset_peak_resident();
  const long before = qvn::testing::status_kib("VmRSS:");
  auto t = Clock::now();
  separate_vocals(input, out, std::nullopt, false);
  const long peak = qvn::testing::status_kib("VmHWM:");
  return {seconds_since(t), (peak - before) / 1024.0, peak / 1024.0};
}

}  // namespace

int main() {
  test::StandinStore store;
  qvn::testing::TempDir dir;
  const std::size_t frames = 600 * 44100;
  const std::string stereo = (dir / "ten_minutes.wav").string();
  const std::string mono48 = (dir / "ten_minutes_48k_mono.wav").string();
  test::write_long_sound(stereo, 44100, 2, frames);
  test::write_long_sound(mono48, 48000, 1, 600 * 48000);
  const std::string out = (dir / "stems").string();

  // The session is made on a small file first: the figures below are those
  // of a separation on a process that already holds the model.
  {
    const std::string warm = (dir / "warm.wav").string();
    test::write_long_sound(warm, 44100, 2, 44100);
    separate_once(warm, out);
  }

  // Each figure is the best of two runs: the machine is shared.
  Measured miss{1e9, 0, 0};
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove_all(out);
    Measured m = separate_once(stereo, out);
    if (m.wall < miss.wall) miss = m;
  }
  const Measured hit = separate_once(stereo, out);

  // The driver's own steps, timed one by one.
  double key = 1e9, read = 1e9, write = 1e9;
  for (int round = 0; round < 2; ++round) {
    auto t = Clock::now();
    _get_cache_key(stereo);
    key = std::min(key, seconds_since(t));
    t = Clock::now();
    Mixture mix = read_mixture(stereo);
    read = std::min(read, seconds_since(t));
    std::vector<float> interleaved(2 * mix.frames());
    for (std::size_t i = 0; i < mix.frames(); ++i) {
      interleaved[2 * i] = mix.left[i];
      interleaved[2 * i + 1] = mix.right[i];
    }
    t = Clock::now();
    write_stem((dir / "a.wav").string(), interleaved);
    write_stem((dir / "b.wav").string(), interleaved);
    write = std::min(write, seconds_since(t));
  }

  // The inference step alone on the same mix, and the model's share of it.
  double inference = 1e9, model = 0;
  {
    Mixture mix = read_mixture(stereo);
    qvn::testing::ConsoleCapture quiet;
    OnnxVocalModel session(store.model, false, {});
    for (int round = 0; round < 2; ++round) {
      test::TimedModel timed(session);
      auto t = Clock::now();
      Stems stems = run_mdx_inference(mix.left, mix.right, timed, ModelParams{});
      if (seconds_since(t) < inference) {
        inference = seconds_since(t);
        model = timed.seconds;
      }
    }
  }
  const Measured resampled = separate_once(mono48, out);

  const double input_mib = 2.0 * frames * sizeof(float) / (1 << 20);
  const double stems_mib = 2.0 * 2 * frames * sizeof(float) / (1 << 20);
  fmt::print("10-minute stereo 44.1 kHz WAV ({:.0f} MiB of 16-bit PCM), stand-in model, CPU\n",
             4.0 * frames / (1 << 20));
  fmt::print("  separate_vocals, miss:      {:7.2f} s wall; peak +{:.0f} MiB over the resident session "
             "(input {:.0f} + stems {:.0f} MiB as float), process peak {:.0f} MiB\n",
             miss.wall, miss.peak_added_mib, input_mib, stems_mib, miss.peak_mib);
  fmt::print("  inference step alone:       {:7.2f} s, of which the model's own runs {:.2f} s\n", inference, model);
  fmt::print("  driver's own steps:         {:7.2f} s (key {:.4f} s, read {:.2f} s, both stems written {:.2f} s)\n",
             key + read + write, key, read, write);
  fmt::print("  separate_vocals, cache hit: {:7.4f} s wall, peak +{:.1f} MiB\n", hit.wall, hit.peak_added_mib);
  fmt::print("  48 kHz mono, resampled:     {:7.2f} s wall, peak +{:.0f} MiB\n", resampled.wall,
             resampled.peak_added_mib);
  return 0;
}
