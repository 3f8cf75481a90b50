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

#include <sys/types.h>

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
  // An open program file to execute (execveat) instead of looking argv[0]
  // up: the file that was checked is the file that runs, whatever happens
  // to its path meanwhile. argv[0] is then only the name the child sees.
  int program_fd = -1;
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

// A child whose standard output is read as it runs, a piece at a time (a
// decoder streaming frames). Standard input is /dev/null; standard error
// goes to stderr_fd (-1: /dev/null). Every pipe end is close-on-exec, so
// no other child holds the write end and the end of the stream is seen.
// Going away closes the pipe and kills and reaps a child still running.
class StreamingChild {
 public:
  // Throws SpawnError when the program cannot be started.
  StreamingChild(const std::vector<std::string>& argv, int stderr_fd = -1, const std::string& cwd = {});
  ~StreamingChild();
  StreamingChild(const StreamingChild&) = delete;
  StreamingChild& operator=(const StreamingChild&) = delete;

  // One read of at most size bytes; 0 at the end of the stream (or once
  // the pipe is closed).
  std::size_t read_some(char* buf, std::size_t size);
  void close_output();
  // Waits for the end; the exit status (a signal as its negative number).
  int wait();
  // The status once reaped.
  std::optional<int> status() const { return status_; }
  // Kills (SIGKILL) and reaps a child still running.
  void kill_and_wait();

 private:
  pid_t pid_ = -1;
  int slot_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
};

// Called once at start-up: SIGPIPE is ignored by the backend (children get
// the default back).
void ignore_sigpipe();

}  // namespace qvn::proc
