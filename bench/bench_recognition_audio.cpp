// The recognition audio caches on a re-run: a multi-gigabyte video is found
// by its identity without being read, and a WAV's recognition copy costs
// two streamed hashes (source and copy).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "asr/recognition_audio.h"
#include "runtime/file_transfer.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Writes whole mebibytes by repeating one block. The bytes in it repeat every 256, since 131 is
// odd, and any older file at the path is truncated first.
void write_pattern(const fs::path& p, std::size_t mib) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void BM_ExtractionCacheHit4GiBVideo(benchmark::State& state) {
  qvn::testing::TempDir dir;
  const fs::path video = dir / "movie.mp4";
  { std::ofstream(video).put('x'); }
  fs::resize_file(video, 4ull << 30);  // sparse: never read
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  // The name is computed after the resize, so it describes the video as the timed loop will find
  // it.
  write_pattern(cache / qvn::asr::extraction_cache_name(video.string()), 1);
  for (auto _ : state) {
    // No encoder exists at this path, so a cache miss could not pass for a quick hit by running
    // the real tool.
    benchmark::DoNotOptimize(qvn::asr::extract_recognition_audio(video.string(), cache.string(), "/nonexistent/ffmpeg"));
  }
}
BENCHMARK(BM_ExtractionCacheHit4GiBVideo)->Unit(benchmark::kMicrosecond);

void BM_PrepareCacheHit256MiBWav(benchmark::State& state) {
  qvn::testing::TempDir dir;
  const fs::path wav = dir / "vocals.wav";
  write_pattern(wav, 256);
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  // The name carries the hash of the WAV, so the WAV must be complete before this line.
  const fs::path copy = cache / ("asr-aac128-v1-" + qvn::runtime::sha256_file(wav) + ".m4a");
  write_pattern(copy, 8);
  // The sidecar records the copy's size and hash, so it has to follow the last write to the copy.
  qvn::runtime::atomic_json(copy.string() + ".json",
                            {{"size", fs::file_size(copy)}, {"sha256", qvn::runtime::sha256_file(copy)}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvn::asr::prepare_asr_audio(wav.string(), cache.string(), "/nonexistent/ffmpeg"));
  }
  // 256 MiB of source plus 8 MiB of copy gives the 264 MiB counted per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (264ll << 20));
}
BENCHMARK(BM_PrepareCacheHit256MiBWav)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
