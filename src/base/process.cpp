#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fatal_signal.h"

extern char** environ;

namespace qvn::proc {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  // Never 0, 1 or 2 (one of them closed): the child's own set-up would
  // overwrite a pipe end before it is moved into place.
  for (Fd* end : {&read_end, &write_end}) {
    if (end->fd > 2) continue;
    int moved = ::fcntl(end->fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw std::system_error(errno, std::generic_category(), "pipe");
    end->reset();
    end->fd = moved;
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string path_value(const Options& options) {
  if (auto it = options.env_overrides.find("PATH"); it != options.env_overrides.end()) return it->second;
  if (options.env) {
    auto it = options.env->find("PATH");
    return it == options.env->end() ? std::string() : it->second;
  }
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

// execvp's lookup done up front, so a missing program is a clear error here
// rather than an exit status 127 from the child.
std::string resolve_program(const std::string& program, const Options& options) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), F_OK) != 0) throw SpawnError(program, ENOENT);
    return program;
  }
  std::string path = path_value(options);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  throw SpawnError(program, ENOENT);
}

std::vector<std::string> build_env(const Options& options) {
  std::map<std::string, std::string> vars;
  if (options.env) {
    vars = *options.env;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : options.env_overrides) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

constexpr int kInherit = -2;

// What the child does between clone and exec. It shares the parent's memory
// (the parent is suspended until exec), so the child makes system calls only.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdin_fd;   // -1: /dev/null
  int stdout_fd;  // -1: /dev/null; kInherit: left as it is
  int stderr_fd;
  const char* cwd;  // null: unchanged
  pid_t parent;
  int error;  // set by the child when it fails before exec
  int program_fd = -1;  // >= 0: execute this open file instead of program
};

bool put_fd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;  // clears close-on-exec
  return ::dup2(from, to) == to;
}

bool null_fd(int to, int flags) {
  int fd = ::open("/dev/null", flags);
  if (fd < 0) return false;
  bool ok = put_fd(fd, to);
  if (fd != to) ::close(fd);
  return ok;
}

bool setup_fd(int from, int to, int null_flags) {
  if (from == kInherit) return true;
  return from < 0 ? null_fd(to, null_flags) : put_fd(from, to);
}

[[noreturn]] void child_fail(ChildSetup* s) {
  s->error = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

int child_main(void* arg) {
  auto* s = static_cast<ChildSetup*>(arg);
  // Every signal arrives blocked. Handlers of the backend must not run here
  // (exec would reset them, but only later), and SIGPIPE, which the backend
  // ignores, is the default again for the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < _NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool caught = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    if (caught || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  // The child dies with the backend, even of SIGKILL. Had the backend died
  // before this, the child now has another parent and must not go on.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(s);
  if (::getppid() != s->parent) ::_exit(127);
  if (!setup_fd(s->stdin_fd, 0, O_RDONLY) || !setup_fd(s->stdout_fd, 1, O_WRONLY) ||
      !setup_fd(s->stderr_fd, 2, O_WRONLY)) {
    child_fail(s);
  }
  if (s->cwd != nullptr && ::chdir(s->cwd) != 0) child_fail(s);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (s->program_fd >= 0) {
    // A "#!" script is handed to its interpreter as /dev/fd/N, so that one
    // descriptor must outlive the exec (in this child's table only).
    if (::fcntl(s->program_fd, F_SETFD, 0) != 0) child_fail(s);
    ::execveat(s->program_fd, "", s->argv, s->envp, AT_EMPTY_PATH);
  } else {
    ::execve(s->program, s->argv, s->envp);
  }
  child_fail(s);
}

// The clean-up on a fatal signal may still signal the pid until it is
// forgotten, so the child is forgotten after it ended and before it is
// reaped (a reaped pid can be reused). False: still running (no block).
bool reap(pid_t pid, int slot, int& status, bool block) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (!block && rc == 0 && info.si_pid == 0) return false;
  fatal::forget_child(slot);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// A started child, stopped and reaped when it goes away unless wait() did.
class RunningChild {
 public:
  RunningChild(pid_t pid, int slot) : pid_(pid), slot_(slot) {}
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (!reaped_) {
      int status = 0;
      kill_and_wait(status);
    }
  }

  bool wait(int& status, bool block) {
    if (!reap(pid_, slot_, status, block)) return false;
    reaped_ = true;
    return true;
  }

  void kill_and_wait(int& status) {
    ::kill(pid_, SIGKILL);
    wait(status, true);
  }

 private:
  pid_t pid_;
  int slot_;
  bool reaped_ = false;
};

// Starts the child through clone(CLONE_VM | CLONE_VFORK), like posix_spawn,
// which cannot set the parent-death signal. Registers it for the clean-up
// on a fatal signal before any such signal can be handled in this thread.
// Returns the pid, or -1 with the error in err.
pid_t spawn(ChildSetup& setup, int& slot, int& err) {
  constexpr std::size_t kStackSize = 64 * 1024;
  std::unique_ptr<char[]> stack(new char[kStackSize]);
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  fatal::begin_spawn();
  pid_t pid = ::clone(child_main, stack.get() + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  err = errno;
  slot = -1;
  if (pid > 0 && setup.error == 0) slot = fatal::register_child(pid);
  fatal::end_spawn();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return -1;
  if (setup.error != 0) {
    err = setup.error;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

}  // namespace

SpawnError::SpawnError(const std::string& program_, int err)
    : std::runtime_error(std::string("cannot start ") + program_ + ": " + std::strerror(err)),
      program(program_),
      error_number(err) {}

bool open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: fd itself, since the ones below are open.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  const std::string program = options.program_fd >= 0 ? argv[0] : resolve_program(argv[0], options);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  const bool custom_env = options.env.has_value() || !options.env_overrides.empty();
  std::vector<std::string> env_strings;
  std::vector<char*> cenv;
  if (custom_env) {
    env_strings = build_env(options);
    for (auto& s : env_strings) cenv.push_back(s.data());
    cenv.push_back(nullptr);
  }

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.input) make_pipe(in_read, in_write);
  const bool capture = options.output == Output::Merged || options.output == Output::Separate;
  if (capture) make_pipe(out_read, out_write);
  if (options.output == Output::Separate) make_pipe(err_read, err_write);

  const int stdin_fd = options.input ? in_read.fd : -1;
  int stdout_fd = -1, stderr_fd = -1;  // -1: /dev/null; kInherit: as is
  switch (options.output) {
    case Output::Merged:
      stdout_fd = stderr_fd = out_write.fd;
      break;
    case Output::Separate:
      stdout_fd = out_write.fd;
      stderr_fd = err_write.fd;
      break;
    case Output::Discard:
      break;
    case Output::Inherit:
      stdout_fd = stderr_fd = kInherit;
      break;
  }
  ChildSetup setup{program.c_str(), cargv.data(), custom_env ? cenv.data() : environ,
                   stdin_fd, stdout_fd, stderr_fd,
                   options.cwd.empty() ? nullptr : options.cwd.c_str(), ::getpid(), 0, options.program_fd};
  int slot = -1, spawn_error = 0;
  const pid_t pid = spawn(setup, slot, spawn_error);
  if (pid < 0) throw SpawnError(argv[0], spawn_error);
  RunningChild child(pid, slot);

  in_read.reset();
  out_write.reset();
  err_write.reset();

  Result result;
  const auto started = std::chrono::steady_clock::now();
  const bool limited = options.timeout.count() > 0;
  std::size_t input_off = 0;
  if (options.input && options.input->empty()) in_write.reset();

  std::array<char, 65536> buf;
  while (out_read.fd >= 0 || err_read.fd >= 0 || in_write.fd >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_read.fd >= 0) { out_i = n; fds[n++] = {out_read.fd, POLLIN, 0}; }
    if (err_read.fd >= 0) { err_i = n; fds[n++] = {err_read.fd, POLLIN, 0}; }
    if (in_write.fd >= 0) { in_i = n; fds[n++] = {in_write.fd, POLLOUT, 0}; }
    int wait_ms = -1;
    if (limited) {
      auto left = options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int pr = ::poll(fds.data(), n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (pr == 0) continue;  // the time check above ends the loop
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf.data(), buf.size());
      if (got > 0) sink.append(buf.data(), static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    drain(out_i, out_read, result.output);
    drain(err_i, err_read, result.error);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::string& data = *options.input;
      ssize_t put = ::write(in_write.fd, data.data() + input_off, data.size() - input_off);
      if (put > 0) input_off += static_cast<std::size_t>(put);
      if (put < 0 && errno != EINTR && errno != EAGAIN) in_write.reset();  // child closed its end
      if (input_off >= data.size()) in_write.reset();
    }
  }

  int status = 0;
  if (result.timed_out) {
    child.kill_and_wait(status);
  } else if (limited) {
    // Output closed but the child may linger: keep honouring the limit.
    while (!child.wait(status, false)) {
      if (std::chrono::steady_clock::now() - started >= options.timeout) {
        result.timed_out = true;
        child.kill_and_wait(status);
        break;
      }
      ::usleep(2000);
    }
  } else {
    child.wait(status, true);
  }
  result.status = status_code(status);
  return result;
}

StreamingChild::StreamingChild(const std::vector<std::string>& argv, int stderr_fd, const std::string& cwd) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  const std::string program = resolve_program(argv[0], Options{});
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  Fd out_read, out_write;
  make_pipe(out_read, out_write);
  ChildSetup setup{program.c_str(), cargv.data(), environ, -1, out_write.fd, stderr_fd < 0 ? -1 : stderr_fd,
                   cwd.empty() ? nullptr : cwd.c_str(), ::getpid(), 0};
  int err = 0;
  pid_ = spawn(setup, slot_, err);
  if (pid_ < 0) throw SpawnError(argv[0], err);
  out_fd_ = out_read.fd;
  out_read.fd = -1;
}

StreamingChild::~StreamingChild() {
  close_output();
  kill_and_wait();
}

std::size_t StreamingChild::read_some(char* buf, std::size_t size) {
  if (out_fd_ < 0 || size == 0) return 0;
  for (;;) {
    ssize_t got = ::read(out_fd_, buf, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

void StreamingChild::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

int StreamingChild::wait() {
  if (!status_) {
    int status = 0;
    reap(pid_, slot_, status, true);
    status_ = status_code(status);
  }
  return *status_;
}

void StreamingChild::kill_and_wait() {
  if (status_ || pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

std::string exit_description(const std::string& program, const Result& r) {
  if (r.timed_out) return fmt::format("{} timed out", program);
  if (r.status < 0) return fmt::format("{} was killed by signal {}", program, -r.status);
  return fmt::format("{} returned non-zero exit status {}", program, r.status);
}

ExitError::ExitError(const std::string& program, Result r)
    : std::runtime_error(exit_description(program, r)), result(std::move(r)) {}

Result run_checked(const std::vector<std::string>& argv, const Options& options) {
  Result r = run(argv, options);
  if (!r.ok()) throw ExitError(argv.empty() ? std::string() : argv.front(), std::move(r));
  return r;
}

}  // namespace qvn::proc
