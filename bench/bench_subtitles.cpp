// Writing one feature film's subtitles: 2,000 mixed-script cues, each
// escaped and wrapped, into one ASS file at 1080p.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "render/subtitle_ass.h"
#include "render/subtitle_wrap.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn::render;

// Cycles through four texts, 500 cues of each. Cue i starts at 2.5 * i seconds and lasts 2,
// leaving half a second before the next, and the last ends at 4999.5 s. The fourth text holds a
// real line break, a single backslash and a braced tag, characters that have meaning in ASS.
std::vector<SubtitleEvent> film_cues() {
  const char* seeds[] = {
      "我们明天早上在火车站见面，然后一起去海边看日出，记得带上相机和外套。",
      "We will meet at the station tomorrow morning before the train leaves for the coast.",
      "今日はとても楽しかったです！また来週、一緒に{映画}を見に行きましょう。",
      "Line one\nLine two with a \\ backslash and an override {\\b1}attempt",
  };
  std::vector<SubtitleEvent> events;
  for (int i = 0; i < 2000; ++i) events.push_back({i * 2.5, i * 2.5 + 2.0, seeds[i % 4]});
  return events;
}

void BM_BuildAssFile(benchmark::State& state) {
  const std::vector<SubtitleEvent> events = film_cues();
  qvn::testing::TempDir dir;
  const std::string out = (dir / "film.ass").string();
  // Every iteration writes to the same path, so one film's file is all that stays on disk.
  for (auto _ : state) benchmark::DoNotOptimize(build_ass_file(events, qvn::json::Json(), out, 1920, 1080));
  state.SetItemsProcessed(state.iterations() * static_cast<long>(events.size()));
}
BENCHMARK(BM_BuildAssFile)->Unit(benchmark::kMillisecond);

// Wraps one text of ten joined copies with no line break of its own.
void BM_WrapLongCue(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "我们明天早上在火车站见面，then we walk to the coast together. ";
  for (auto _ : state) benchmark::DoNotOptimize(_wrap_event_text(text, 1920, 60, 56));
}
BENCHMARK(BM_WrapLongCue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
