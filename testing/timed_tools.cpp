/*
 * Lets a benchmark measure its ffmpeg and ffprobe children by standing in for them.
 * time_tools_through and set_child_log prepare the environment that later children inherit;
 * run_as_timed_tool, called in such a child, runs the real tool and appends a line to the log;
 * read_child_log then adds the lines up. Both environment variables must be set before the first
 * tool starts.
 */
#include "testing/timed_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/paths.h"

namespace qvn::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogEnv = "QVN_BENCH_CHILD_LOG";
constexpr const char* kRealPathEnv = "QVN_BENCH_REAL_PATH";
}  // namespace

std::optional<int> run_as_timed_tool(char** argv, const ChildKind& kind_of) {
  const std::string tool = paths::basename(argv[0]);
  if (tool != "ffmpeg" && tool != "ffprobe") return std::nullopt;
  std::string real = tool;
  for (std::string dirs = std::getenv(kRealPathEnv); !dirs.empty();) {
    std::string dir = dirs.substr(0, dirs.find(':'));
    dirs = dirs.find(':') == std::string::npos ? "" : dirs.substr(dirs.find(':') + 1);
    if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) {
      real = (fs::path(dir) / tool).string();
      break;
    }
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    argv[0] = real.data();
    ::execv(real.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  // The steady clock is the system's monotonic clock, shared by processes,
  // so runs that overlapped can be told apart.
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  // One line per run, in append mode because the children share the log: kind, seconds, start,
  // end. The kind must be a single word, since read_child_log splits at whitespace.
  std::ofstream(std::getenv(kLogEnv), std::ios::app)
      << kind_of(tool, argv) << " " << std::chrono::duration<double>(end - start).count() << " " << since(start)
      << " " << since(end) << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void time_tools_through(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  // Resolved now, because a link to /proc/self/exe itself would lead to whichever process follows
  // it.
  fs::path exe = fs::canonical("/proc/self/exe");
  fs::create_symlink(exe, dir / "bin" / "ffmpeg");
  fs::create_symlink(exe, dir / "bin" / "ffprobe");
  // Saved before PATH changes, so the search for the real tool does not find the links. Call this
  // once per process: a second call would save a PATH that already starts with them.
  const std::string original_path = std::getenv("PATH");
  ::setenv(kRealPathEnv, original_path.c_str(), 1);
  ::setenv("PATH", ((dir / "bin").string() + ":" + original_path).c_str(), 1);
}

void set_child_log(const fs::path& log) { ::setenv(kLogEnv, log.c_str(), 1); }

std::string ChildTimes::summary() const {
  std::string parts;
  for (const auto& [name, count_time] : kinds) {
    parts += fmt::format("{} {} x {:.2f} s, ", name, count_time.first, count_time.second);
  }
  return parts;
}

ChildTimes read_child_log(const fs::path& log) {
  ChildTimes times;
  std::ifstream in(log);
  std::vector<std::pair<double, double>> spans;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind;
    double t = 0, from = 0, to = 0;
    if (!(fields >> kind >> t)) continue;
    times.seconds += t;
    ++times.runs;
    times.kinds[kind].first += 1;
    times.kinds[kind].second += t;
    if (fields >> from >> to) spans.emplace_back(from, to);
  }
  // Sorted by start, the spans merge in one pass: 0-4, 1-3, 2-6 and 8-9 add 4, 0, 2 and 1, so 7
  // seconds of wall time against 11 summed.
  std::sort(spans.begin(), spans.end());
  double reached = -1e300;
  for (auto [from, to] : spans) {
    if (to <= reached) continue;
    times.wall_seconds += to - std::max(from, reached);
    reached = to;
  }
  return times;
}

}  // namespace qvn::testing
