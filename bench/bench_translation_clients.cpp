// Client overhead of the translation services for 2,000 cues against
// zero-latency loopback fakes: the chat model's direct batch translation
// (200 requests on one reused connection) and the machine first pass
// (a fresh connection per chunk). The time includes the fakes' own work,
// so it is an upper bound on the client's share.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "runtime/cloud_manager.h"
#include "testing/fake_chat.h"
#include "testing/fake_translator.h"
#include "testing/scoped_env.h"
#include "translation/llm.h"
#include "translation/ms_translate.h"

namespace {

using namespace qvn;

// Both benchmarks translate the same numbered lines, built here once before timing starts. One
// reaches its fake through environment variables, the other through the cloud manager's base URL
// and a token. After each call the line count and the last line's prefix are checked, which
// catches lost or shifted output at the end of the batch.
std::vector<std::string> cues(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("Cue number {} says something short and plain.", i));
  return out;
}

void BM_BatchTranslate2000Cues(benchmark::State& state) {
  // Declared before env, which needs its URL, and so destroyed after the translator that talks to
  // it.
  testing::FakeChatService chat("sk-bench");
  testing::ScopedEnv env({{"LLM_PROXY_URL", std::nullopt},
                          {"DEEPGRAM_PROXY_URL", std::nullopt},
                          {"SILICONFLOW_BASE_URL", chat.url("/v1")},
                          {"SILICONFLOW_API_KEY", "sk-bench"},
                          {"LLM_MODEL", "m"},
                          {"LLM_FALLBACK_MODEL", "fb"}});
  runtime::CloudManager cloud("http://127.0.0.1:9");
  FakeClock clock;
  translation::LLMTranslator::Options options;
  options.cloud = &cloud;
  options.clock = &clock;
  // Built once outside the loop, so whatever connection it keeps can serve later iterations too.
  translation::LLMTranslator translator(options);
  const auto texts = cues(2000);
  for (auto _ : state) {
    auto out = translator.translate_batch(texts, "German");
    if (out.size() != texts.size() || out.back() != "T:" + texts.back()) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(out.data());
  }
  // The set collapses repeated connection ids, leaving the number of distinct connections over the
  // whole run; unlike requests, it is not divided by iterations.
  std::set<int> connections;
  for (const auto& call : chat.calls()) connections.insert(call.connection);
  const double requests = static_cast<double>(chat.call_count()) / static_cast<double>(state.iterations());
  state.counters["requests"] = requests;
  state.counters["connections"] = static_cast<double>(connections.size());
  // Multiplying by iterations restores the total request count. kIsRate divides it by the elapsed
  // time and kInvert flips that into seconds per request: 1,000 requests in 2 s give 0.002.
  state.counters["per_request"] =
      benchmark::Counter(requests * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}
BENCHMARK(BM_BatchTranslate2000Cues)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstPass2000Cues(benchmark::State& state) {
  testing::FakeTranslatorService fake;
  testing::ScopedEnv env({{"TRANSLATOR_PROXY_URL", std::nullopt}, {"LLM_ECS_PROXY_DOMAIN", std::nullopt}});
  runtime::CloudManager cloud(fake.base_url());
  cloud.set_token("user-token");
  FakeClock clock;
  const translation::WrOptions options{&cloud, &clock};
  const auto texts = cues(2000);
  for (auto _ : state) {
    auto out = translation::translate_lines(texts, "German", options);
    // The fake's prefix makes the expected last line "de:Cue number 1999 says something short and
    // plain."
    if (out.size() != texts.size() || out.back() != "de:" + texts.back()) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["requests"] =
      static_cast<double>(fake.request_count()) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}
// Wall time is used because the client also waits on the fake, which CPU time would miss.
BENCHMARK(BM_FirstPass2000Cues)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
