#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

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

void kill_and_reap(pid_t pid, int& status) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

SpawnError::SpawnError(const std::string& program_, int err)
    : std::runtime_error(std::string("cannot start ") + program_ + ": " + std::strerror(err)),
      program(program_),
      error_number(err) {}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  const std::string program = resolve_program(argv[0], options);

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children get default signal handling back (the backend ignores SIGPIPE).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (options.output) {
    case Output::Merged:
      posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
      posix_spawn_file_actions_adddup2(&actions, out_write.fd, 2);
      break;
    case Output::Separate:
      posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
      posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
      break;
    case Output::Discard:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Inherit:
      break;
  }
  if (!options.cwd.empty()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
#else
#error "posix_spawn_file_actions_addchdir_np is required"
#endif
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), custom_env ? cenv.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw SpawnError(argv[0], rc);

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
      int status = 0;
      kill_and_reap(pid, status);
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
    kill_and_reap(pid, status);
  } else if (limited) {
    // Output closed but the child may linger: keep honouring the limit.
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() - started >= options.timeout) {
        result.timed_out = true;
        kill_and_reap(pid, status);
        break;
      }
      ::usleep(2000);
    }
  } else {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = -WTERMSIG(status);
  return result;
}

}  // namespace qvn::proc
