// Process start to result for the two runs the shell pays once per job
// step: "--action nope --json" (to its envelope) and "--self-check" (to its
// report). Target: under 20 ms each. Needs the full build's
// bin/qvn-backend.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/backend_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path& backend() {
  static const fs::path p = qvn::testing::backend_path();
  return p;
}

const fs::path& work_dir() {
  static const fs::path p = [] {
    std::string pattern = (fs::temp_directory_path() / "qvn-bench-startup-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return p;
}

void run_backend(benchmark::State& state, const std::vector<std::string>& args, const std::string& expect) {
  if (!fs::exists(backend())) {
    state.SkipWithError("qvn-backend is not built (configure with an empty QVN_DIRS)");
    return;
  }
  std::vector<std::string> argv = {backend().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  qvn::proc::Options options;
  options.cwd = work_dir().string();
  options.env_overrides["QVN_LOG_DIR"] = (work_dir() / "logs").string();
  options.output = qvn::proc::Output::Separate;
  for (auto _ : state) {
    qvn::proc::Result r = qvn::proc::run(argv, options);
    if (r.output.find(expect) == std::string::npos) {
      state.SkipWithError(("unexpected output: " + r.output).c_str());
      return;
    }
  }
}

void BM_UnknownActionEnvelope(benchmark::State& state) {
  run_backend(state, {"--action", "nope", "--json"}, "\n__JSON_END__\n");
}

void BM_SelfCheck(benchmark::State& state) { run_backend(state, {"--self-check"}, "{\"success\": "); }

BENCHMARK(BM_UnknownActionEnvelope)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SelfCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
