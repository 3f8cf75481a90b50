// Reading model replies of 10,000 strings in the shapes models write: clean
// JSON (ASCII, or Chinese with escapes), Python literals, a trailing comma,
// a truncated reply that needs the repairs, and a whole chat-completion body.
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "translation/llm_reply.h"

namespace {

using namespace qvn::translation;

constexpr int kStrings = 10000;

std::string array_of(const std::string& open, const std::string& close, const std::string& text,
                     const std::string& tail) {
  std::string raw = "[";
  for (int n = 0; n < kStrings; ++n) {
    if (n) raw += ", ";
    raw += open + text + std::to_string(n) + close;
  }
  return raw + tail;
}

std::string reply_shape(int shape) {
  switch (shape) {
    case 0: return array_of("\"", "\"", "line ", "]");
    case 1: return array_of("\"", "\"", "第\\\"行\\n\\u4e2d ", "]");
    case 2: return array_of("'", "'", "line ", "]");
    case 3: return array_of("\"", "\"", "line ", ",]");
    default: return array_of("\"", "\"", "line ", ", \"cut");
  }
}

void BM_ParseReply(benchmark::State& state) {
  const std::string raw = reply_shape(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(_parse_translation_array(raw));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_ParseReply)
    ->ArgName("shape")  // 0 JSON, 1 escaped Chinese, 2 Python, 3 trailing comma, 4 truncated
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond);

void BM_ExtractChatReply(benchmark::State& state) {
  const qvn::json::Json body = {
      {"choices", {{{"message", {{"role", "assistant"}, {"content", "```json\n" + reply_shape(0) + "\n```"}}}}}}};
  const std::string text = qvn::json::dumps(body);
  for (auto _ : state) benchmark::DoNotOptimize(_extract_array_content(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ExtractChatReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
