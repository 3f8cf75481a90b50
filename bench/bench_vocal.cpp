// Vocal separation per chunk: the STFT front end and overlap-add (the model
// call replaced by an identity) against the stand-in model's own run, and
// the memory a one-minute separation adds (target: front end <= 5% of the
// model's time per chunk; memory no more than the input, the two stems and
// one chunk's tensors).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/console.h"
#include "testing/console_capture.h"
#include "testing/memory_use.h"
#include "vocal/mdx_inference.h"
#include "vocal/onnx_session.h"

namespace {

using namespace qvn::vocal;

const std::string kModel = std::string(QVN_SOURCE_DIR) + "/testing/models/vocal_standin.onnx";

// Hands the input back as the vocal spectrogram: everything but the model.
class IdentityModel : public VocalModel {
 public:
  const std::vector<std::string>& providers() const override { return providers_; }
  ModelOutput run(float* input, const std::array<std::int64_t, 4>& shape) override { return {input, shape, nullptr}; }

 private:
  std::vector<std::string> providers_{CPU_PROVIDER};
};

struct Mix {
  std::vector<float> left, right;
};

Mix mix(std::size_t frames) {
  Mix m{std::vector<float>(frames), std::vector<float>(frames)};
  for (std::size_t i = 0; i < frames; ++i) {
    m.left[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 200 * i / 44100.0) +
                                   0.2 * std::sin(2 * std::numbers::pi * 3000 * i / 44100.0));
    m.right[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * i / 44100.0));
  }
  return m;
}

constexpr std::size_t kMinute = 2646000;  // 15 chunks

void separate(benchmark::State& state, VocalModel& model) {
  Mix m = mix(kMinute);
  qvn::testing::ConsoleCapture quiet;
  std::size_t chunks = chunk_layout(kMinute, ModelParams{}).chunks.size();
  for (auto _ : state) benchmark::DoNotOptimize(run_mdx_inference(m.left, m.right, model, ModelParams{}));
  state.counters["chunks"] = static_cast<double>(chunks);
}


// Registered first, before other runs leave freed memory in the heap: the
// peak a one-minute separation adds to what is resident before it (the
// loaded, warmed-up session and the input), with the high-water mark reset.
void BM_SeparationPeakMemory(benchmark::State& state) {
  qvn::testing::ConsoleCapture quiet;
  OnnxVocalModel model(kModel, false, {});
  Mix m = mix(kMinute);
  {
    std::vector<float> warm(4 * 3072 * 256, 0.0f);
    model.run(warm.data(), {1, 4, 3072, 256});  // the runtime's own first-run allocations
  }
  for (auto _ : state) {
    qvn::testing::reset_peak_resident();
    long before = qvn::testing::status_kib("VmRSS:");
    Stems stems = run_mdx_inference(m.left, m.right, model, ModelParams{});
    long added = qvn::testing::status_kib("VmHWM:") - before;
    state.counters["added_MiB"] = added / 1024.0;
  }
  state.counters["stems_MiB"] = 2.0 * 2 * kMinute * sizeof(float) / (1 << 20);
  state.counters["chunk_tensors_MiB"] = 2.0 * 4 * 3072 * 256 * sizeof(float) / (1 << 20);  // model input and output
}
BENCHMARK(BM_SeparationPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FrontEndPerChunk(benchmark::State& state) {
  IdentityModel identity;
  separate(state, identity);
}
BENCHMARK(BM_FrontEndPerChunk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StandinSeparationPerChunk(benchmark::State& state) {
  qvn::testing::ConsoleCapture quiet;
  OnnxVocalModel model(kModel, false, {});
  separate(state, model);
}
BENCHMARK(BM_StandinSeparationPerChunk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StandinModelRunPerChunk(benchmark::State& state) {
  qvn::testing::ConsoleCapture quiet;
  OnnxVocalModel model(kModel, false, {});
  std::vector<float> input(4 * 3072 * 256, 0.25f);
  for (auto _ : state) benchmark::DoNotOptimize(model.run(input.data(), {1, 4, 3072, 256}));
}
BENCHMARK(BM_StandinModelRunPerChunk)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();


}  // namespace

BENCHMARK_MAIN();
