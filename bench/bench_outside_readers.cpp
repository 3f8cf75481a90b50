// Readers of outside input that must stay linear: a grant's expiration
// made of many "Z" characters, and cues grouped by many distinct speakers.
// Each runs at 1x, 4x, 16x and 64x a realistic size; the time per item
// (items_per_second) stays flat when the reader is linear.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "asr/upload_credentials.h"
#include "base/json.h"
#include "tts/speaker_references.h"

namespace {

using namespace qvn;

// 1x: a 16 KiB expiration, already far past a real one (about 20 bytes).
void BM_ExpirationOfZs(benchmark::State& state) {
  const std::string expiration = "2024-05-01T12:00:00" + std::string(static_cast<std::size_t>(state.range(0)), 'Z');
  for (auto _ : state) benchmark::DoNotOptimize(asr::expiration_instant(expiration));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExpirationOfZs)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// 1x: a 500-speaker batch, one cue each, labels of text and numbers alike.
json::Json speaker_cues(std::int64_t speakers) {
  json::Json tasks = json::Json::array();
  for (int i = 0; i < speakers; ++i) {
    json::Json speaker = i % 2 ? json::Json("speaker-" + std::to_string(i)) : json::Json(i);
    tasks.push_back(json::Json{{"speaker", speaker}, {"start", i * 2.0}, {"duration", 1.5}});
  }
  return tasks;
}

void BM_GroupCuesBySpeaker(benchmark::State& state) {
  const json::Json tasks = speaker_cues(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tts::plan_speaker_references(tasks));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupCuesBySpeaker)->Arg(500)->Arg(2000)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);

// The yardstick: copying the same cues, linear by construction. Past the
// caches its time per cue grows as well; the grouping should follow it.
void BM_CopyCuesYardstick(benchmark::State& state) {
  const json::Json tasks = speaker_cues(state.range(0));
  for (auto _ : state) {
    json::Json copy = tasks;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyCuesYardstick)->Arg(500)->Arg(2000)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
