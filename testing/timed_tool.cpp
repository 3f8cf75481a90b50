/*
 * Finds the real tool on the saved PATH, runs it as a child process with the given arguments and
 * reports its start, end and exit code.
 */
#include "testing/timed_tool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qvn::testing {

namespace fs = std::filesystem;

TimedToolRun run_real_tool(const std::string& tool, char** argv) {
  std::string real = tool;
  const char* saved = std::getenv(BENCH_REAL_PATH_ENV);
  for (std::string dirs = saved ? saved : ""; !dirs.empty();) {
    std::string dir = dirs.substr(0, dirs.find(':'));
    dirs = dirs.find(':') == std::string::npos ? "" : dirs.substr(dirs.find(':') + 1);
    // The first executable match wins: /a:/b tries /a, then /b.
    if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) {
      real = (fs::path(dir) / tool).string();
      break;
    }
  }
  TimedToolRun run;
  run.start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    argv[0] = real.data();
    ::execv(real.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.end = std::chrono::steady_clock::now();
  // A child killed by signal 9 reports 128 + 9 = 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace qvn::testing
