// Guarding model lines: entity extraction, meaning and character checks on
// 1,000 mixed-script subtitle lines, with every pattern compiled once.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "translation/llm_reply.h"
#include "translation/output_guards.h"

namespace {

using namespace qvn::translation;

// One source line, a candidate translation and the target language name handed to the meaning
// check. lang points at a string literal, so a copied Pair stays valid after the seed table is
// gone.
struct Pair {
  std::string source;
  std::string candidate;
  const char* lang;
};

std::vector<Pair> mixed_lines() {
  const Pair seeds[] = {
      {"The RTX 4090 costs $1,599 and is 30% faster.", "RTX 4090 售价 1,599 美元，快 30%。", "Chinese"},
      {"Visit https://example.com/docs for GPT-4o notes.", "请访问 https://example.com/docs 查看 GPT-4o 说明。", "Chinese"},
      {"You can download version v2.1.3 today.", "今日からバージョン v2.1.3 をダウンロードできます。", "Japanese"},
      {"We must leave at 7:30.", "７時３０分に出なければなりません。", "Japanese"},
      {"It costs 20 EUR per month.", "한 달에 20 EUR입니다.", "Korean"},
      {"Sie müssen 3 Formulare ausfüllen.", "Sie füllen 3 Formulare aus.", "German"},
      {"Puedes pagar 15 € con tarjeta.", "Puedes pagar 15 € con tarjeta.", "Spanish"},
      {"👨‍👩‍👧 Family night at 8 PM!", "👨‍👩‍👧 8 PM 家庭之夜！", "Chinese"},
      {"Il faut 2 heures pour arriver.", "Il faut 2 heures pour arriver.", "French"},
      {"Call 911 if you need help.", "Llame al 911 si necesita ayuda.", "Spanish"},
  };
  std::vector<Pair> lines;
  for (int i = 0; i < 1000; ++i) {
    Pair p = seeds[i % 10];
    p.source += " #" + std::to_string(i);
    p.candidate += " #" + std::to_string(i);
    lines.push_back(std::move(p));
  }
  return lines;
}

void BM_GuardLines(benchmark::State& state) {
  const std::vector<Pair> lines = mixed_lines();
  _protected_entities("warm up");  // compile the patterns outside the timing
  for (auto _ : state) {
    for (const auto& p : lines) {
      // This check sees the candidate alone; the next three compare it with its source, and the
      // last also takes the language. DoNotOptimize keeps the unused results from being optimised
      // away.
      benchmark::DoNotOptimize(_unsafe_first_pass_output(p.candidate));
      benchmark::DoNotOptimize(_first_pass_entity_error(p.source, p.candidate));
      benchmark::DoNotOptimize(_protected_entity_error(p.source, p.candidate));
      benchmark::DoNotOptimize(_meaning_regression_error(p.source, p.candidate, p.lang));
    }
  }
  // An item is a line, not a call: one iteration counts 1,000 items though it makes 4,000 checks.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  state.SetLabel("items = guarded lines");
}
BENCHMARK(BM_GuardLines)->Unit(benchmark::kMillisecond);

void BM_ParseLargeReply(benchmark::State& state) {
  std::string raw = "[";
  // The length sets the stop, not a count, so the text passes 100,000 bytes by less than one
  // entry.
  for (int n = 0; raw.size() < 100000; ++n) raw += "'line " + std::to_string(n) + "', ";
  // The last string and the array stay unclosed, so the parser gets a reply that breaks off inside
  // an item.
  raw += "'cut";
  for (auto _ : state) benchmark::DoNotOptimize(_parse_translation_array(raw));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_ParseLargeReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
