// Per-request cost of the HTTP client on loopback: a small GET on a reused
// session against the fake service (target: well under 1 ms).
#include <benchmark/benchmark.h>

#include "base/http.h"
#include "testing/fake_http.h"

namespace {

void BM_SmallGetReusedSession(benchmark::State& state) {
  qvn::testing::FakeHttpServer server;
  server.set_default("GET", "/small", qvn::testing::Reply::json({{"ok", true}, {"n", 42}}));
  qvn::http::SessionOptions options;
  options.proxy = qvn::http::ProxyMode::Off;
  qvn::http::Session session(options);
  const std::string url = server.url("/small");
  session.get(url);  // connect once outside the timing
  for (auto _ : state) {
    auto response = session.get(url);
    if (response.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallGetReusedSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
