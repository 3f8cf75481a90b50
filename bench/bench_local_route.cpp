// The translate action over 2,000 cues through the local route: the user's
// chat service is a zero-latency loopback fake, reached by the local client
// as the backend reaches it. Reports the requests (batches of ten), the
// connections they used, and the backend's own CPU time per request (the
// calling thread only; the fake answers on its own threads).
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <time.h>

#include <set>
#include <string>

#include "base/console.h"
#include "base/json.h"
#include "testing/fake_local_service.h"
#include "translation/local_chat_client.h"
#include "translation/stage_drivers.h"

namespace {

using namespace qvn;
using json::Json;

class DropSink : public console::Sink {
 public:
  void write(console::Stream, std::span<const std::string_view>) override {}
  void flush(console::Stream) override {}
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_LocalTranslate2000Cues(benchmark::State& state) {
  testing::FakeLocalService service;
  DropSink sink;
  console::install(&sink);
  auto provider = translation::open_local_chat_provider(
      testing::local_config(service.url("/v1"), Json{{"api_key", "sk-bench"}}));
  Json items = Json::array();
  for (int i = 0; i < 2000; ++i) {
    items.push_back({{"start", i * 2.0}, {"text", fmt::format("Cue number {} says something short and plain.", i)}});
  }
  const std::string input = json::dumps(items);
  translation::StageOptions options;
  options.translator.local_provider = provider.get();
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    Json result = translation::translate_segments(input, "German", options);
    cpu += thread_cpu_seconds() - start;
    if (result["segments"].size() != 2000) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(result);
  }
  provider->close();
  console::install(nullptr);
  const auto calls = service.calls(testing::LocalRoute::Chat);
  std::set<int> connections;
  for (const auto& c : calls) connections.insert(c.request.remote_port);
  const double requests = static_cast<double>(calls.size());
  state.counters["requests"] = requests / static_cast<double>(state.iterations());
  state.counters["connections"] = static_cast<double>(connections.size());
  state.counters["backend_cpu_us_per_request"] = requests > 0 ? cpu / requests * 1e6 : 0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}
BENCHMARK(BM_LocalTranslate2000Cues)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
