// Benchmarks time the FFmpeg tools a step runs by linking themselves as
// "ffmpeg" and "ffprobe" into a folder put first on PATH: in that role the
// program runs the real tool, found on the PATH saved in
// QVN_BENCH_REAL_PATH, and notes when it ran.
#pragma once

#include <chrono>
#include <string>

namespace qvn::testing {

inline constexpr const char* BENCH_CHILD_LOG_ENV = "QVN_BENCH_CHILD_LOG";
inline constexpr const char* BENCH_REAL_PATH_ENV = "QVN_BENCH_REAL_PATH";

struct TimedToolRun {
  int exit_code = 0;  // the tool's, or 128 + its signal
  std::chrono::steady_clock::time_point start, end;
  double seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

// Runs the real tool with argv (argv[0] replaced by its path) and waits.
TimedToolRun run_real_tool(const std::string& tool, char** argv);

}  // namespace qvn::testing
