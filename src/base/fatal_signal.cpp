#include "base/fatal_signal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/paths.h"

namespace qvn::fatal {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Paths are heap copies: the kind's letter, then the absolute path.
std::array<std::atomic<char*>, 1024> g_paths{};
std::array<std::atomic<pid_t>, 256> g_children{};
std::atomic<pid_t> g_owner{0};       // the process that installed the handler
std::atomic<bool> g_stopping{false};  // the handler has begun
std::atomic<int> g_spawning{0};       // children being created right now

// The other threads are stopped before anything is removed: one that went on
// could create a temporary after its slot was passed, or just before its
// registration was read. Each runs on_freeze, which marks it and never
// returns. Slots: the threads signalled, and whether each has stopped.
int g_freeze_signal = 0;
std::array<std::atomic<pid_t>, 1024> g_frozen_tids{};
std::array<std::atomic<bool>, 1024> g_frozen{};
std::atomic<std::size_t> g_frozen_count{0};

// How long the handler waits for other threads, in milliseconds.
constexpr long kWaitLimitMs = 2000;

long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits, never to return, with only the freeze signal let through.
[[noreturn]] void park() {
  sigset_t all_but_freeze;
  sigfillset(&all_but_freeze);
  if (g_freeze_signal != 0) sigdelset(&all_but_freeze, g_freeze_signal);
  for (;;) ::sigsuspend(&all_but_freeze);
}

void on_freeze(int) {
  const pid_t self = thread_id();
  const std::size_t n = g_frozen_count.load();
  for (std::size_t i = 0; i < n; ++i) {
    if (g_frozen_tids[i].load() == self) g_frozen[i].store(true);
  }
  sigset_t all;
  sigfillset(&all);
  for (;;) ::sigsuspend(&all);
}

// Linux's getdents64 record; the libc readdir allocates, so the handler
// lists folders with the system call itself.
struct Dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Calls f(name) for each entry of the open folder fd, from where its
// listing stands.
template <class F>
void for_each_entry(int fd, F f) {
  alignas(8) char buf[2048];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) return;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->d_reclen;
      f(d->d_name);
    }
  }
}

void remove_tree_at(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return;
  if (depth > 32) return;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Entries removed during a listing may hide others: list again until a
  // pass removes nothing.
  for (int pass = 0; pass < 8; ++pass) {
    bool removed = false;
    ::lseek(fd, 0, SEEK_SET);
    for_each_entry(fd, [&](const char* entry) {
      if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) return;
      remove_tree_at(fd, entry, depth + 1);
      removed = true;
    });
    if (!removed) break;
  }
  ::close(fd);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Signals every thread of the process not yet signalled but the caller's;
// returns how many it signalled.
std::size_t signal_new_threads(pid_t self) {
  int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t added = 0;
  for_each_entry(fd, [&](const char* entry) {
    pid_t tid = 0;
    bool digits = entry[0] != '\0';
    for (const char* c = entry; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') digits = false;
      else tid = tid * 10 + (*c - '0');
    }
    if (!digits || tid <= 0 || tid == self) return;
    const std::size_t count = g_frozen_count.load();
    bool known = false;
    for (std::size_t i = 0; i < count && !known; ++i) known = g_frozen_tids[i].load() == tid;
    if (known || count == g_frozen_tids.size()) return;
    g_frozen_tids[count].store(tid);
    g_frozen_count.store(count + 1);
    if (::syscall(SYS_tgkill, ::getpid(), tid, g_freeze_signal) == 0) ++added;
    else g_frozen[count].store(true);  // already gone
  });
  ::close(fd);
  return added;
}

// Whether thread tid blocks the freeze signal (a thread that never takes
// it is not waited for), from the "SigBlk:" line of its status.
bool blocks_freeze(pid_t tid) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int n = 0;
  for (pid_t t = tid; t > 0 && n < 15; t /= 10) digits[n++] = static_cast<char>('0' + t % 10);
  std::size_t len = std::strlen(path);
  while (n > 0) path[len++] = digits[--n];
  std::memcpy(path + len, "/status", 8);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t got = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf + got, sizeof buf - 1 - static_cast<std::size_t>(got));
    if (r > 0) got += r;
    if (r == 0 || got == static_cast<ssize_t>(sizeof buf - 1) || (r < 0 && errno != EINTR)) break;
  }
  ::close(fd);
  buf[got] = '\0';
  const char* line = std::strstr(buf, "\nSigBlk:");
  if (line == nullptr) return false;
  line += 9;
  while (*line == ' ' || *line == '\t') ++line;
  unsigned long long mask = 0;
  for (; *line != '\0' && *line != '\n'; ++line) {
    const char c = *line;
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) break;
    mask = (mask << 4) | static_cast<unsigned>(v);
  }
  return (mask >> (g_freeze_signal - 1)) & 1;
}

bool other_threads_stopped() {
  const std::size_t n = g_frozen_count.load();
  for (std::size_t i = 0; i < n; ++i) {
    if (g_frozen[i].load()) continue;
    const pid_t tid = g_frozen_tids[i].load();
    if (::syscall(SYS_tgkill, ::getpid(), tid, 0) != 0) continue;  // gone
    // One that blocks it for good is let be; one starting a child blocks it
    // only until the child is registered, which the handler waits for next.
    if (!blocks_freeze(tid)) return false;
  }
  return true;
}

// Until no thread is left running but this one (threads started meanwhile
// included), or the time limit passes.
void stop_other_threads(long deadline) {
  if (g_freeze_signal == 0) return;
  const pid_t self = thread_id();
  while (signal_new_threads(self) > 0) {
    while (!other_threads_stopped()) {
      if (now_ms() >= deadline) return;
      timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

// Open stop sections and the stop they recorded, in one word so the handler
// and a closing section never miss each other: the low bits count the
// sections, the bits from kSignalShift hold the signal (0: none).
constexpr unsigned kSignalShift = 16;
constexpr unsigned kCountMask = (1u << kSignalShift) - 1;
std::atomic<unsigned> g_sections{0};
std::atomic<unsigned> g_deadline_seconds{STOP_DEADLINE_SECONDS};
thread_local int t_sections = 0;          // sections opened by this thread
thread_local long t_grace_deadline = 0;   // monotonic ms; 0: no grace

// The stop signals and the stop deadline's alarm: none may break into the
// clean-up, which each of them would start anyway.
sigset_t stop_mask() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  sigaddset(&set, SIGALRM);
  return set;
}

// Ends the run: other threads stopped, children killed and reaped, the
// temporaries removed, status 128 + sig. Async-signal-safe throughout.
[[noreturn]] void stop_now(int sig) {
  if (g_stopping.exchange(true)) {
    // Another thread is already cleaning up and will end the process.
    park();
  }
  const long deadline = now_ms() + kWaitLimitMs;
  stop_other_threads(deadline);
  // A child being created now is registered before the count drops (its
  // thread stops only after that); new ones wait in begin_spawn(). The
  // limit only guards against a creating thread that is itself stopped.
  while (g_spawning.load() > 0 && now_ms() < deadline) ::sched_yield();
  for (auto& slot : g_children) {
    pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // Dead before their files go: nothing may recreate a removed temporary.
  for (auto& slot : g_children) {
    pid_t pid = slot.load();
    if (pid <= 0) continue;
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  for (auto& slot : g_paths) {
    const char* entry = slot.load();
    if (entry == nullptr) continue;
    if (entry[0] == 'F') ::unlink(entry + 1);
    else remove_tree_at(AT_FDCWD, entry + 1, 0);
  }
  ::_exit(128 + sig);
}

void on_stop_deadline(int) {
  const int sig = static_cast<int>(g_sections.load() >> kSignalShift);
  if (sig != 0) stop_now(sig);
}

// Inside a section the first stop is only recorded, with the deadline armed.
bool defer_to_section(int sig) {
  unsigned state = g_sections.load();
  do {
    if ((state & kCountMask) == 0 || (state >> kSignalShift) != 0) return false;
  } while (!g_sections.compare_exchange_weak(state, state | (static_cast<unsigned>(sig) << kSignalShift)));
  struct sigaction deadline {};
  deadline.sa_handler = on_stop_deadline;
  deadline.sa_mask = stop_mask();
  ::sigaction(SIGALRM, &deadline, nullptr);
  ::alarm(g_deadline_seconds.load());
  return true;
}

void on_fatal_signal(int sig) {
  if (::getpid() != g_owner.load()) {
    // A forked copy of the backend (not yet exec'd): none of this is its to
    // clean up.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  if (defer_to_section(sig)) return;
  stop_now(sig);
}

}  // namespace

void install_handlers() {
  pid_t expected = 0;
  if (!g_owner.compare_exchange_strong(expected, ::getpid())) return;
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_mask = stop_mask();
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  // Only this code sends it, to its own threads.
  g_freeze_signal = SIGRTMIN + 4;
  struct sigaction freeze {};
  freeze.sa_handler = on_freeze;
  sigfillset(&freeze.sa_mask);
  ::sigaction(g_freeze_signal, &freeze, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, g_freeze_signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

Removal::Removal(const std::filesystem::path& path, Kind kind) {
  // Joined to the working folder without folding "..", which a linked
  // folder would make wrong.
  std::string text = path.string();
  if (text.empty() || text.front() != '/') {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) text = paths::join(cwd.string(), text);
  }
  char* entry = new char[text.size() + 2];
  entry[0] = kind == Kind::File ? 'F' : 'D';
  std::memcpy(entry + 1, text.c_str(), text.size() + 1);
  for (std::size_t i = 0; i < g_paths.size(); ++i) {
    char* empty = nullptr;
    if (g_paths[i].compare_exchange_strong(empty, entry)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
  delete[] entry;  // every slot taken: the owner still removes it normally
}

Removal& Removal::operator=(Removal&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void Removal::release() noexcept {
  if (slot_ < 0) return;
  char* entry = g_paths[static_cast<std::size_t>(slot_)].exchange(nullptr);
  slot_ = -1;
  // The handler may be reading it: once it has begun, the process is ending
  // and the copy can stay.
  if (!g_stopping.load()) delete[] entry;
}

void begin_spawn() {
  g_spawning.fetch_add(1);
  if (g_stopping.load()) {
    g_spawning.fetch_sub(1);
    park();  // the process is ending; the freeze signal still gets through
  }
}

void end_spawn() { g_spawning.fetch_sub(1); }

int register_child(pid_t pid) {
  for (std::size_t i = 0; i < g_children.size(); ++i) {
    pid_t empty = 0;
    if (g_children[i].compare_exchange_strong(empty, pid)) return static_cast<int>(i);
  }
  return -1;
}

void forget_child(int slot) noexcept {
  if (slot >= 0) g_children[static_cast<std::size_t>(slot)].store(0);
}

StopSection::StopSection(unsigned deadline_seconds) {
  ++t_sections;
  g_deadline_seconds.store(deadline_seconds > 0 ? deadline_seconds : 1);
  g_sections.fetch_add(1);
}

StopSection::~StopSection() {
  unsigned state = g_sections.load();
  do {
    if ((state >> kSignalShift) != 0) complete_pending_stop();
  } while (!g_sections.compare_exchange_weak(state, state - 1));
  --t_sections;
}

StopGrace::StopGrace(double seconds) : previous_(t_grace_deadline) {
  long deadline = now_ms() + static_cast<long>(seconds * 1000.0);
  if (previous_ != 0) deadline = std::min(deadline, previous_);
  t_grace_deadline = deadline;
}

StopGrace::~StopGrace() { t_grace_deadline = previous_; }

int pending_stop() noexcept { return static_cast<int>(g_sections.load() >> kSignalShift); }

Cut cut_now() noexcept {
  if (t_sections == 0 || pending_stop() == 0) return Cut::None;
  if (t_grace_deadline == 0) return Cut::Stop;
  return now_ms() >= t_grace_deadline ? Cut::GraceOver : Cut::None;
}

void throw_if_stopping() {
  if (cut_now() == Cut::Stop) throw Interrupted{pending_stop()};
}

void complete_pending_stop() {
  const int sig = pending_stop();
  if (sig == 0) return;
  // From here on this thread is the one ending the run.
  const sigset_t block = stop_mask();
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  ::alarm(0);
  stop_now(sig);
}

}  // namespace qvn::fatal
