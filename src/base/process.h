// Child processes: always an argument vector (never a shell), standard
// input from /dev/null unless given, output captured without deadlock.
// Every child dies with the backend (parent-death signal SIGKILL, so also
// when the backend itself is killed) and is stopped by the clean-up on a
// fatal signal (base/fatal_signal.h). The parent-death signal follows the
// thread that started the child; run() waits in that thread, so it holds.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::proc {

enum class Output {
  Merged,    // standard output and error together, in arrival order
  Separate,  // each into its own string
  Discard,   // both to /dev/null
  Inherit,   // both passed through to the backend's own descriptors
};

struct Options {
  std::string cwd;  // empty: the current folder
  // Replaces the whole environment when set.
  std::optional<std::map<std::string, std::string>> env;
  // Extra variables over the inherited (or given) environment.
  std::map<std::string, std::string> env_overrides;
  Output output = Output::Merged;
  // Written to the child's standard input, which is then closed.
  std::optional<std::string> input;
  // Kill (SIGKILL) and reap after this long; zero: no limit.
  std::chrono::milliseconds timeout{0};
};

struct Result {
  // Exit status; a signal that ended the child as its negative number.
  int status = 0;
  std::string output;  // Merged: everything; Separate: standard output
  std::string error;   // Separate: standard error
  bool timed_out = false;
  bool ok() const { return status == 0 && !timed_out; }
};

// The program could not be started (not found, not executable).
struct SpawnError : std::runtime_error {
  SpawnError(const std::string& program, int err);
  std::string program;
  int error_number;
};

// Resolves argv[0] through PATH when it holds no slash.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Called first thing in main, before anything is opened: each of the
// descriptors 0, 1 and 2 that is closed is opened onto /dev/null, so no
// file opened later takes its number. False when that failed.
bool open_missing_standard_descriptors();

// "ffmpeg returned non-zero exit status 1", "... was killed by signal 9",
// "... timed out".
std::string exit_description(const std::string& program, const Result& result);

// The child did not exit with status 0.
struct ExitError : std::runtime_error {
  ExitError(const std::string& program, Result result);
  Result result;
};

// run(), throwing ExitError unless the child exited with status 0.
Result run_checked(const std::vector<std::string>& argv, const Options& options = {});

// Called once at start-up: SIGPIPE is ignored by the backend (children get
// the default back).
void ignore_sigpipe();

}  // namespace qvn::proc
