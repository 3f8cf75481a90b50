// sha256_file throughput on a page-cached 1 GiB file (target: >= 1 GB/s).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/file_transfer.h"

namespace {

// Made on first use and left in the temp folder, so later runs skip the writing. Only the size is
// compared, so a change to the pattern needs the old file deleted. A missing file reports an error
// size that differs from 1 GiB, and is then written as 1024 blocks of 1 MiB.
const std::filesystem::path& big_file() {
  static const std::filesystem::path p = [] {
    std::filesystem::path f = std::filesystem::temp_directory_path() / "qvn_bench_sha256_1gib.bin";
    const std::uintmax_t size = 1ull << 30;
    std::error_code ec;
    if (std::filesystem::file_size(f, ec) != size) {
      std::ofstream out(f, std::ios::binary | std::ios::trunc);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return f;
  }();
  return p;
}

void BM_Sha256File1GiB(benchmark::State& state) {
  const auto& f = big_file();
  qvn::runtime::sha256_file(f);  // warm the page cache
  for (auto _ : state) benchmark::DoNotOptimize(qvn::runtime::sha256_file(f));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1ll << 30));
}
// The fixed count bounds the run at 3 GiB of timed hashing.
BENCHMARK(BM_Sha256File1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
