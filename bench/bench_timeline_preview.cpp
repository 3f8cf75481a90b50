// The timeline preview of a 10,000-cue plan with a warm prepared-audio
// cache: preparation (cache look-ups and header reads, sorting, slots,
// speed-up estimates), planning, the preview object and its text. The source probe is left out (it is
// one FFprobe run whatever the plan). Target: under 100 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "advanced/prepared_audio.h"
#include "advanced/timeline_preparation.h"
#include "advanced/timeline_preview.h"
#include "base/json.h"
#include "testing/audio.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvn::json::Json;

void BM_TimelinePreview(benchmark::State& state) {
  qvn::testing::TempDir dir;
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "speech");
  const std::string cache = (dir / "cache").string();
  fs::create_directories(cache);
  // Every cue has its own speech file, as synthesis leaves them, and its own
  // cache entry. The files are hard links of eight prepared voices, so the
  // set-up stays small; each still has its own path and so its own key.
  std::vector<std::string> voices;
  for (int v = 0; v < 8; ++v) {
    const fs::path wav = dir / ("voice" + std::to_string(v) + ".wav");
    qvn::testing::write_pcm16_wav(wav, qvn::testing::sine(0.4 + 0.15 * v, 300 + 40 * v, 0.5, 1), 1);
    const fs::path prepared = dir / ("prepared" + std::to_string(v) + ".wav");
    qvn::advanced::_prepare_tts_audio_pcm(wav.string(), prepared.string(), 1.2);
    voices.push_back(prepared.string());
  }
  const auto n = static_cast<std::size_t>(state.range(0));
  Json segments = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path speech = dir / "speech" / ("cue_" + std::to_string(i) + ".wav");
    fs::create_hard_link(voices[i % voices.size()], speech);
    fs::create_hard_link(voices[i % voices.size()],
                         qvn::advanced::_prepared_audio_cache_path(cache, speech.string(), 1.2));
    const double start = static_cast<double>(n - 1 - i) * 1.2;  // reversed: the sort works
    segments.push_back({{"start", start}, {"end", start + 0.6}, {"path", speech.string()},
                        {"text", "line " + std::to_string(i)}});
  }
  const double duration = static_cast<double>(n) * 1.2 + 5.0;
  for (auto _ : state) {
    auto prepared = qvn::advanced::prepare_timeline_on_source(duration, segments, (dir / "work").string(), 1.2,
                                                              false, cache);
    std::string text = qvn::json::dumps(qvn::advanced::_serialize_timeline_plan(prepared.plan));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TimelinePreview)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
