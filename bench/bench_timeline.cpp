// Planning cost of the render timeline. Target: 10,000 cues well under
// 20 ms, growing linearly after the one sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "timeline/render_timeline.h"

namespace {

using qvn::timeline::TimelineCueInput;

// One cue per 1.2 s of video, every third one with speech that overruns its
// slot, in shuffled order so the planner's sort does real work.
struct Task {
  std::vector<TimelineCueInput> cues;
  double duration = 0.0;
};

Task make_task(std::int64_t n) {
  Task t;
  std::mt19937_64 rng(42);
  for (std::int64_t i = 0; i < n; ++i) {
    const double start = static_cast<double>(i) * 1.2;
    const double end = start + 0.5 + static_cast<double>(rng() % 500) / 1000.0;
    const std::int64_t frames = (i % 3 == 0) ? 40 + static_cast<std::int64_t>(rng() % 30)
                                             : static_cast<std::int64_t>(rng() % 25);
    t.cues.push_back({i, start, end, frames * 1470 + static_cast<std::int64_t>(rng() % 1470),
                      "line"});
  }
  std::shuffle(t.cues.begin(), t.cues.end(), rng);
  t.duration = static_cast<double>(n) * 1.2 + 5.0;
  return t;
}

void BM_BuildTimelinePlan(benchmark::State& state) {
  const Task t = make_task(state.range(0));
  for (auto _ : state) {
    auto plan = qvn::timeline::build_timeline_plan(t.cues, t.duration);
    benchmark::DoNotOptimize(plan.total_frames);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildTimelinePlan)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_PlanMicroSpeedups(benchmark::State& state) {
  const Task t = make_task(state.range(0));
  for (auto _ : state) {
    auto factors = qvn::timeline::plan_micro_speedups(t.cues, t.duration);
    benchmark::DoNotOptimize(factors.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlanMicroSpeedups)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
