// The translate and compression actions over 2,000 cues against
// zero-latency loopback fakes, with their stage events written to a sink
// that drops them: first pass, brief and polish (one draft event per 40
// lines, one polish event and percentage per 10), and the compression of
// every cue. The time includes the fakes' own work, so it is an upper bound
// on the backend's share.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "base/clock.h"
#include "base/console.h"
#include "base/json.h"
#include "runtime/cloud_manager.h"
#include "testing/fake_chat.h"
#include "testing/fake_translator.h"
#include "testing/scoped_env.h"
#include "translation/stage_drivers.h"

namespace {

using namespace qvn;
using json::Json;

// Both benchmarks build one Setup, serialise 2,000 cues to JSON before the timed loop, then run a
// whole action on that same string in each iteration. Setup points the cloud manager at the fakes
// through environment variables and keeps the sink installed for as long as it lives. A result
// with the wrong cue count marks the run as failed, so a broken action cannot pass for a fast one.
class DropSink : public console::Sink {
 public:
  void write(console::Stream, std::span<const std::string_view> messages) override { count += messages.size(); }
  void flush(console::Stream) override {}
  std::size_t count = 0;
};

// Member order matters: env calls chat.url() and ms.endpoint(), so both fakes must be built first,
// and cloud is built with the variables already in place. Destruction runs in reverse, so the
// fakes outlive everything that points at them.
struct Setup {
  testing::FakeChatService chat{"sk-bench"};
  testing::FakeTranslatorService ms;
  testing::ScopedEnv env{{{"LLM_PROXY_URL", std::nullopt},
                          {"DEEPGRAM_PROXY_URL", std::nullopt},
                          {"TRANSLATOR_PROXY_URL", std::nullopt},
                          {"SILICONFLOW_BASE_URL", chat.url("/v1")},
                          {"SILICONFLOW_API_KEY", "sk-bench"},
                          {"LLM_MODEL", "m"},
                          {"LLM_FALLBACK_MODEL", "fb"},
                          {"MICROSOFT_TRANSLATOR_KEY", "ms-key"},
                          {"MICROSOFT_TRANSLATOR_ENDPOINT", ms.endpoint()}}};
  runtime::CloudManager cloud{"http://127.0.0.1:9"};
  FakeClock clock;
  DropSink sink;
  Setup() {
    chat.set_responder(testing::stage_echo());
    console::install(&sink);
  }
  // The destructor body runs before members are destroyed, so the sink is detached while it still
  // exists.
  ~Setup() { console::install(nullptr); }
  // The options carry raw pointers into this Setup and must not outlive it.
  translation::StageOptions options() {
    translation::StageOptions o;
    o.translator.cloud = &cloud;
    o.translator.clock = &clock;
    o.progress_tag = "bench";
    return o;
  }
};

void BM_TranslateAction2000Cues(benchmark::State& state) {
  Setup s;
  Json items = Json::array();
  for (int i = 0; i < 2000; ++i) {
    items.push_back({{"start", i * 2.0}, {"text", fmt::format("Cue number {} says something short and plain.", i)}});
  }
  const std::string input = json::dumps(items);
  for (auto _ : state) {
    Json result = translation::translate_segments(input, "German", s.options());
    if (result["segments"].size() != 2000) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(result);
  }
  // Both fakes count from their construction, so the sum covers all iterations and the division
  // gives requests per action.
  state.counters["requests"] = static_cast<double>(s.chat.call_count() + s.ms.request_count()) /
                               static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}
BENCHMARK(BM_TranslateAction2000Cues)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompressAction2000Cues(benchmark::State& state) {
  Setup s;
  Json cues = Json::array();
  for (int i = 0; i < 2000; ++i) {
    // Every cue is over its limit: the text is 47 characters at i = 0 and 50 at i = 1999, against
    // max_chars of 12.
    cues.push_back({{"cue_id", fmt::format("c{}", i)},
                    {"src", "source line"},
                    {"current", fmt::format("Overflowing cue {} with far too many words in it", i)},
                    {"max_chars", 12}});
  }
  const std::string input = json::dumps(cues);
  for (auto _ : state) {
    Json result = translation::compress_translated_segments(input, "English", s.options());
    if (result["total"] != 2000) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(result);
  }
  state.counters["requests"] = static_cast<double>(s.chat.call_count()) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}
BENCHMARK(BM_CompressAction2000Cues)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
