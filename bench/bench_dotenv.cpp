// Reading .env text whose values are long runs of "${" with one "}" at the
// end, and text of many lines that each open a quote closed only by an escaped one (target:
// linear in the text, a few milliseconds for 256 KB).
#include <string>

#include <benchmark/benchmark.h>

#include "base/dotenv.h"

namespace {

void BM_DotenvManyOpenings(benchmark::State& state) {
  std::string text = "A=";
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "${";
  text += "}\n";
  for (auto _ : state) benchmark::DoNotOptimize(qvn::dotenv::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DotenvManyOpenings)->Arg(32000)->Arg(131072)->Unit(benchmark::kMillisecond);

void BM_DotenvEscapedQuotes(benchmark::State& state) {
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "A='x\\'\n";
  for (auto _ : state) benchmark::DoNotOptimize(qvn::dotenv::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DotenvEscapedQuotes)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
