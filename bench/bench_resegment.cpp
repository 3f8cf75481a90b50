// Re-segmenting 10,000 engine utterances into cues (target: under 50 ms),
// and utterances with long runs of spaces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "asr/resegment.h"
#include "base/json.h"
#include "base/text.h"

namespace {

// A realistic transcript: Chinese clauses with Latin terms, one engine word
// per one or two Han characters or per Latin word, three speakers, pauses
// between utterances and some long unpunctuated stretches.
qvn::json::Json make_utterances(std::size_t count) {
  static const std::vector<std::string> phrases = {
      "我们今天聊一聊", "开源模型的下载", "像这个", "ModelScope", "Hugging Face", "它是支持的",
      "然后在本地跑的时候", "基本上不需要", "特别大的显存", "量化之后", "效果还可以", "GPU", "推理速度"};
  static const std::vector<std::string> punct = {"，", "。", "", "", "？", "、", ""};
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  qvn::json::Json list = qvn::json::Json::array();
  std::int64_t t = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    qvn::json::Json words = qvn::json::Json::array();
    std::int64_t w = t;
    const std::size_t parts = 2 + pick(6);
    for (std::size_t p = 0; p < parts; ++p) {
      const std::string& phrase = phrases[pick(phrases.size())];
      if (!text.empty() && (phrase[0] & 0x80) == 0) text += ' ';
      text += phrase;
      std::u32string cps = qvn::text::to_u32(phrase);
      for (std::size_t k = 0; k < cps.size();) {
        std::size_t len = cps[k] < 0x80 ? 0 : (pick(2) + 1);
        if (len == 0) {
          while (k + len < cps.size() && cps[k + len] != U' ') ++len;
        }
        len = std::min(len, cps.size() - k);
        std::int64_t d = 150 + static_cast<std::int64_t>(pick(200));
        words.push_back({{"text", qvn::text::to_utf8(cps.substr(k, len))}, {"start_time", w}, {"end_time", w + d}});
        w += d + static_cast<std::int64_t>(pick(4) == 0 ? 300 : 20);
        k += len;
        while (k < cps.size() && cps[k] == U' ') ++k;
      }
      text += punct[pick(punct.size())];
    }
    qvn::json::Json u = {{"text", text}, {"start_time", t}, {"end_time", w + 80},
                         {"additions", {{"speaker", std::to_string(1 + pick(3))}}}, {"words", words}};
    list.push_back(std::move(u));
    t = w + 80 + static_cast<std::int64_t>(pick(1500));
  }
  return list;
}

// The re-segmentation itself, on engine records already read from JSON.
void BM_Resegment10kUtterances(benchmark::State& state) {
  const std::vector<qvn::asr::EngineUtterance> records =
      qvn::asr::engine_utterances_from_json(make_utterances(10000));
  std::size_t cues = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<qvn::asr::EngineUtterance> input = records;
    state.ResumeTiming();
    std::vector<qvn::asr::RecognitionCue> out = qvn::asr::resegment(std::move(input));
    cues = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["cues"] = static_cast<double>(cues);
}
BENCHMARK(BM_Resegment10kUtterances)->Unit(benchmark::kMillisecond);

// The whole JSON-to-JSON call the engine client makes: reading the parsed
// reply, re-segmenting and building the cue objects.
void BM_Resegment10kUtterancesJson(benchmark::State& state) {
  const qvn::json::Json utterances = make_utterances(10000);
  for (auto _ : state) {
    qvn::json::Json out = qvn::asr::_resegment_utterances(utterances);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Resegment10kUtterancesJson)->Unit(benchmark::kMillisecond);

// One utterance of two words with a long run of spaces between them and no
// engine words (target: a few milliseconds, growing with the text only).
void BM_ResegmentLongSpaces(benchmark::State& state) {
  const std::string text = "a" + std::string(static_cast<std::size_t>(state.range(0)), ' ') + "b";
  const qvn::json::Json utterances = qvn::json::Json::array(
      {{{"text", text}, {"start_time", 0}, {"end_time", state.range(1) * 1000}}});
  for (auto _ : state) benchmark::DoNotOptimize(qvn::asr::_resegment_utterances(utterances));
}
BENCHMARK(BM_ResegmentLongSpaces)
    ->ArgNames({"spaces", "seconds"})
    ->Args({4000, 3600})
    ->Args({16000, 3600})
    ->Args({64000, 1})
    ->Args({64000, 3600})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
