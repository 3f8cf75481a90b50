// Cost of cue-audio combination: the graph for the largest list (64 clips),
// and whole real combinations (FFmpeg decode and mix, then FFprobe), for 2
// one-second clips and for 64 of them spread over a minute.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/json.h"
#include "render/cue_audio.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace {

using qvn::json::Json;

void BM_GraphFor64Clips(benchmark::State& state) {
  std::vector<double> offsets;
  for (int i = 0; i < 64; ++i) offsets.push_back(i * 0.9375);
  for (auto _ : state) benchmark::DoNotOptimize(qvn::render::cue_audio_filter_graph(offsets));
}
BENCHMARK(BM_GraphFor64Clips);

void BM_Combine(benchmark::State& state) {
  qvn::testing::TempDir dir;
  Json items = Json::array();
  for (int i = 0; i < state.range(0); ++i) {
    items.push_back(Json{{"path", qvn::testing::wav_tone().string()}, {"offset", i * 0.9375}});
  }
  const std::string out = (dir / "c.wav").string();
  for (auto _ : state) benchmark::DoNotOptimize(qvn::render::combine_cue_audio(items, out));
}
BENCHMARK(BM_Combine)->Arg(2)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
