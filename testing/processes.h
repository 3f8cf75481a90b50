// Processes that a test starts and watches while they run (proc::run waits
// for its child): a background child with its standard output on a pipe,
// and questions about other processes through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvn::testing {

struct BackgroundOptions {
  std::string cwd;
  std::map<std::string, std::string> env_overrides;
  bool nonblocking_stdout = false;  // the pipe's write end is O_NONBLOCK
  bool close_stderr = false;        // the child starts with descriptor 2 closed
};

// A child started with posix_spawnp: standard input /dev/null, standard
// output on a pipe that the test reads, standard error inherited, the stop
// signals at their default and none blocked. Killed
// (SIGKILL) and reaped on destruction unless waited for.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, const BackgroundOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Reads standard output to its end, chunk bytes at a time with pause
  // between reads (a slow reader).
  std::string read_all(std::size_t chunk = 65536, std::chrono::milliseconds pause = {});
  // Reads standard output until what was read holds needle, the output
  // ends or limit passes; returns what was read (read_all goes on after it).
  std::string read_until(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reaps the child: its exit code, or the negative signal number.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
};

// True while pid exists and is not a zombie.
bool process_running(pid_t pid);
// The pids whose parent is pid, with their command names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid);
// Polls condition every few milliseconds until it holds or limit passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// True while the thread (or process) id waits in the kernel (state S), as
// the reader of an empty pipe does.
bool sleeping(pid_t id);

// The full path of a system program in /usr/local/bin, /usr/bin or /bin
// (the name itself when none holds it), so a stand-in that wraps it never
// finds itself on PATH.
std::string system_program(const std::string& name);

// Writes bytes to fd until all are written or a write fails (a reader that
// went away, say); returns how many were written.
std::size_t write_fully(int fd, std::string_view bytes);

// A pipe with a non-blocking read end, as a shell may hand one over. Its
// bytes are written, and the write end closed, only once the thread that
// made it waits in the kernel, so a reader on that thread meets the empty
// pipe first.
class LatePipe {
 public:
  explicit LatePipe(std::string bytes);
  ~LatePipe();  // waits for the writer
  LatePipe(const LatePipe&) = delete;
  LatePipe& operator=(const LatePipe&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

}  // namespace qvn::testing
