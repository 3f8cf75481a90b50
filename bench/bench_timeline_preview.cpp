// The timeline preview of a 10,000-cue plan with a warm prepared-audio
// cache: preparation (cache look-ups and header reads, sorting, slots,
// speed-up estimates), planning, the preview object and its text. The source probe is left out (it is
// one FFprobe run whatever the plan). Target: under 100 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "advanced/prepared_audio.h"
#include "advanced/timeline_preparation.h"
#include "advanced/timeline_preview.h"
#include "base/json.h"
#include "testing/audio.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvn::json::Json;

// 10,000 cues with warm cache entries, made once for every benchmark here.
struct PreviewFixture {
  qvn::testing::TempDir dir;
  std::string cache;
  std::vector<std::string> entries;
  Json segments = Json::array();
  double duration = 0.0;
};

void build(PreviewFixture& f, std::size_t n) {
  const qvn::testing::TempDir& dir = f.dir;
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "speech");
  f.cache = (dir / "cache").string();
  const std::string& cache = f.cache;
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
  Json& segments = f.segments;
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path speech = dir / "speech" / ("cue_" + std::to_string(i) + ".wav");
    fs::create_hard_link(voices[i % voices.size()], speech);
    f.entries.push_back(qvn::advanced::_prepared_audio_cache_path(cache, speech.string(), 1.2));
    fs::create_hard_link(voices[i % voices.size()], f.entries.back());
    const double start = static_cast<double>(n - 1 - i) * 1.2;  // reversed: the sort works
    segments.push_back({{"start", start}, {"end", start + 0.6}, {"path", speech.string()},
                        {"text", "line " + std::to_string(i)}});
  }
  f.duration = static_cast<double>(n) * 1.2 + 5.0;
}

// The fixture lives until the process ends; every benchmark here asks for the same size.
const PreviewFixture& fixture(std::size_t n) {
  static PreviewFixture f;
  static const bool built = (build(f, n), true);
  (void)built;
  return f;
}

void BM_TimelinePreview(benchmark::State& state) {
  const PreviewFixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto prepared = qvn::advanced::prepare_timeline_on_source(f.duration, f.segments, (f.dir / "work").string(), 1.2,
                                                              false, f.cache);
    std::string text = qvn::json::dumps(qvn::advanced::_serialize_timeline_plan(prepared.plan));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TimelinePreview)->Arg(10000)->Unit(benchmark::kMillisecond);

// The share of the above spent reading the cache entries' lengths.
void BM_PreparedEntryReads(benchmark::State& state) {
  const PreviewFixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::int64_t frames = 0;
    for (const std::string& entry : f.entries) frames += qvn::advanced::_read_prepared_sample_count(entry);
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_PreparedEntryReads)->Arg(10000)->Unit(benchmark::kMillisecond);

// The preview object and its text for a plan already made.
void BM_PreviewText(benchmark::State& state) {
  const PreviewFixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  const auto prepared = qvn::advanced::prepare_timeline_on_source(f.duration, f.segments, (f.dir / "work").string(),
                                                                  1.2, false, f.cache);
  for (auto _ : state) {
    std::string text = qvn::json::dumps(qvn::advanced::_serialize_timeline_plan(prepared.plan));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_PreviewText)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
