/*
 * Starts child processes that a test can read from, signal and reap, and answers questions about
 * processes from /proc. The queries rest on read_stat, which parses one stat file and fails when
 * the process is gone; eventually turns any such query into a bounded wait. LatePipe joins the
 * two, holding its bytes back until the reading thread is seen asleep. A child that writes more
 * than a pipe holds blocks until the test reads, so read its output before calling wait.
 */
#include "testing/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace qvn::testing {

namespace {

// "pid (comm) state ppid ...": the command name may hold blanks and ")".
bool read_stat(pid_t pid, std::string& comm, char& state, pid_t& ppid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Taking the first "(" and the last ")" keeps odd names whole: "7 (a) b) S 1" gives the name "a)
  // b", state S and parent 1.
  auto open = text.find('(');
  auto close = text.rfind(')');
  // A process that is gone leaves the text empty, which ends here as false.
  if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) return false;
  comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> state >> ppid;
  return static_cast<bool>(rest);
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const BackgroundOptions& options) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of children; the copy made by dup2 as
  // descriptor 1 stays open. A stray write end in another process would keep read_all from seeing
  // the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  out_fd_ = fds[0];
  // The flag belongs to the open file description, so it survives dup2 into the child's standard
  // output. The read end is a separate description and stays blocking.
  if (options.nonblocking_stdout) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (options.close_stderr) posix_spawn_file_actions_addclose(&actions, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // Inherited entries with an overridden name are left out, so the child does not get two values
    // for it.
    if (!options.env_overrides.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env_overrides) env.push_back(k + "=" + v);
  // These arrays point into env and argv, so they are filled only once env is complete; growing
  // env later could move its strings.
  std::vector<char*> cenv, cargv;
  for (auto& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // Started as a shell starts a command, whatever this process inherited: a
  // test run from a background job has SIGINT ignored, under nohup SIGHUP,
  // and the child would keep them ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns its error number instead of setting errno. The destructor will not run
  // after the throw, so the read end is closed by hand.
  if (rc != 0) {
    ::close(out_fd_);
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  }
}

BackgroundProcess::~BackgroundProcess() {
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void BackgroundProcess::signal(int sig) const { ::kill(pid_, sig); }

std::string BackgroundProcess::read_all(std::size_t chunk, std::chrono::milliseconds pause) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    ssize_t n = ::read(out_fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every copy of the write end is closed, including those inherited by the
    // child's own children.
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::string BackgroundProcess::read_until(std::string_view needle, std::chrono::milliseconds limit) {
  std::string out;
  // One deadline covers all the reads, so output that trickles in cannot extend the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes that follow needle in the same read are returned too, and a later read_all will not
    // see them.
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int BackgroundProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // An exit with code 3 gives 3, and death by SIGKILL gives -9.
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

bool process_running(pid_t pid) {
  std::string comm;
  char state = 0;
  pid_t ppid = 0;
  // A zombie keeps its stat file until its parent reaps it, so the file's existence alone does not
  // prove that it runs.
  return read_stat(pid, comm, state, ppid) && state != 'Z' && state != 'X';
}

std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    // /proc also lists names such as "self", which are not pids.
    if (p <= 0 || *end != '\0') continue;
    std::string comm;
    char state = 0;
    pid_t ppid = 0;
    // A process may end between the listing and this read; it is then skipped.
    if (read_stat(static_cast<pid_t>(p), comm, state, ppid) && ppid == pid) out.emplace_back(p, comm);
  }
  ::closedir(d);
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once even with a zero limit, and
    // again after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool sleeping(pid_t id) {
  std::string comm;
  char state = 0;
  pid_t ppid = 0;
  return read_stat(id, comm, state, ppid) && state == 'S';
}

std::string system_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::size_t write_fully(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking descriptor a full pipe ends the loop as well, so a short count does not
    // prove that the reader has gone.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

LatePipe::LatePipe(std::string bytes) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  // Taken here because inside the lambda gettid() would name the writer thread.
  const pid_t reader = static_cast<pid_t>(::gettid());
  writer_ = std::thread([this, reader, bytes = std::move(bytes)] {
    // The result is ignored on purpose: after the default 10 seconds the bytes are written anyway,
    // so a reader that never slept still gets them.
    eventually([reader] { return sleeping(reader); });
    write_fully(fds_[1], bytes);
    ::close(fds_[1]);
  });
}

LatePipe::~LatePipe() {
  // The read end must outlive the writer, or its write would raise SIGPIPE. The write end blocks,
  // so with more bytes than the pipe holds, join returns only after enough has been read.
  writer_.join();
  ::close(fds_[0]);
}

}  // namespace qvn::testing
