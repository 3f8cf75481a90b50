/*
 * Exercises RenderWorkspace against real folders and real flock locks: creation and closing, the
 * choice of root, the sweep of abandoned job folders, moves and errors. The in-process tests work
 * because a flock lock belongs to the open file description, so a second open of a lease is
 * refused even inside the process that holds it. Tests that need a dead owner or other user rights
 * fork a child. start_holder learns the child's job folder and helper pid through a pipe, the test
 * kills that child, and the next workspace must sweep its folder.
 */
#include "timeline/render_workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::timeline {
namespace {

namespace fs = std::filesystem;

using qvn::testing::TempDir;

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// True when the file can be locked at once through a new open file.
bool lockable(const fs::path& p) {
  // A new open file description competes even with a lease held by this same process. A file that
  // cannot be opened also gives false, so callers check separately that the folder exists where
  // that matters.
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so the result compares directly with a value such as 0700.
  return st.st_mode & 07777;
}

using testing::ScopedEnv;

TEST(RenderWorkspace, CreatesALockedPrivateJobFolderAndRemovesItOnClose) {
  TempDir tmp;
  RenderWorkspace ws(tmp.path());
  const fs::path root = tmp.path() / "qvn-render-workspaces";
  EXPECT_EQ(ws.root(), root);
  const fs::path job = ws.path();
  EXPECT_EQ(job.parent_path(), root);
  const std::string name = job.filename().string();
  // Four characters of prefix plus eight random ones. A fatal check, because substr(4) below would
  // throw on a shorter name.
  ASSERT_EQ(name.size(), 12u);
  EXPECT_EQ(name.substr(0, 4), "job-");
  EXPECT_EQ(name.substr(4).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
            std::string::npos);
  EXPECT_EQ(mode_of(job), 0700u);
  // umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
  // back. mkdir applies the mask: with 022, 0700 stays 0700.
  EXPECT_EQ(mode_of(root), 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(qvn::testing::read_file(job / ".lease"), "0");
  EXPECT_EQ(qvn::testing::read_file(root / ".registry-lock"), "0");
  EXPECT_FALSE(lockable(job / ".lease"));
  // The registry lock is held only while the constructor runs; the lease stays locked as long as
  // the workspace is open.
  EXPECT_TRUE(lockable(root / ".registry-lock"));
  EXPECT_TRUE(ws.is_open());

  ws.close();
  EXPECT_FALSE(ws.is_open());
  EXPECT_FALSE(fs::exists(job));
  EXPECT_TRUE(fs::exists(root / ".registry-lock"));
  // Closed: a second close takes no lock, so a vanished root does not matter.
  fs::remove_all(root);
  EXPECT_NO_THROW(ws.close());
}

TEST(RenderWorkspace, RootChoiceAndAbsolutePath) {
  TempDir tmp;
  {
    // The blanks and the line break around the path must not show up in the resulting root.
    ScopedEnv cache("QVN_CACHE_DIR", "  " + (tmp.path() / "cache").string() + "\n");
    // An explicit empty path takes the same branch as the default argument used in the next block.
    RenderWorkspace ws{fs::path()};
    EXPECT_EQ(ws.root(), tmp.path() / "cache" / "render-workspaces");
  }
  {
    ScopedEnv cache("QVN_CACHE_DIR", std::nullopt);
    ScopedEnv runtime("QVN_RUNTIME_DIR", (tmp.path() / "rt").string());
    RenderWorkspace ws;
    EXPECT_EQ(ws.root(), tmp.path() / "rt" / ".cache" / "render-workspaces");
  }
  // A relative parent still gives an absolute job folder.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  // The optional lets the workspace be built while the working directory is changed and still be
  // inspected after it is changed back. The directory belongs to the whole process, so it is
  // restored on the error path too.
  std::optional<RenderWorkspace> ws;
  try {
    ws.emplace("rel/parent");
  } catch (...) {
    fs::current_path(old_cwd);
    throw;
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::path(ws->path()).is_absolute());
  EXPECT_EQ(fs::path(ws->path()).parent_path(), tmp.path() / "rel" / "parent" / "qvn-render-workspaces");
  // Checked from the old working directory, where a path kept relative would no longer lead to the
  // folder.
  EXPECT_TRUE(fs::is_directory(ws->path()));
}

TEST(RenderWorkspace, SweepRemovesOnlyUnleasedJobFolders) {
  TempDir tmp;
  const fs::path root = tmp.path() / "qvn-render-workspaces";
  fs::create_directories(root);
  // The constructor writes its "0" only into an empty registry file, so this content has to
  // survive.
  write_file(root / ".registry-lock", "keep");
  fs::create_directory(root / "job-nolease");
  write_file(root / "job-nolease" / "part.wav", "x");
  fs::create_directory(root / "job-unlocked");
  write_file(root / "job-unlocked" / ".lease", "0");
  fs::create_directories(root / "job-nested" / "deep" / "deeper");
  // The link leads back to the temporary folder itself; a removal that followed it would take
  // lease-target and the other fixtures along.
  fs::create_directory_symlink(tmp.path(), root / "job-nested" / "deep" / "link-out");
  fs::create_directory(tmp.path() / "target");
  // Carries the job prefix but is a link, so the sweep's check of the entry's own type passes over
  // it.
  fs::create_directory_symlink(tmp.path() / "target", root / "job-link");
  write_file(root / "job-file", "0");
  fs::create_directory(root / "job-leaselink");
  write_file(tmp.path() / "lease-target", "0");
  // A lease that is itself a link makes the sweep leave the whole folder, although nobody locks
  // the link's target.
  fs::create_symlink(tmp.path() / "lease-target", root / "job-leaselink" / ".lease");
  fs::create_directory(root / "other");

  RenderWorkspace ws(tmp.path());
  EXPECT_FALSE(fs::exists(root / "job-nolease"));
  EXPECT_FALSE(fs::exists(root / "job-unlocked"));
  EXPECT_FALSE(fs::exists(root / "job-nested"));
  EXPECT_TRUE(fs::exists(tmp.path() / "lease-target"));  // links were not followed
  EXPECT_TRUE(fs::is_symlink(root / "job-link"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "target"));
  EXPECT_TRUE(fs::is_regular_file(root / "job-file"));
  EXPECT_TRUE(fs::is_symlink(root / "job-leaselink" / ".lease"));
  EXPECT_TRUE(fs::is_directory(root / "other"));
  EXPECT_EQ(qvn::testing::read_file(root / ".registry-lock"), "keep");
}

TEST(RenderWorkspace, TwoWorkspacesInOneProcessSeeEachOtherAlive) {
  TempDir tmp;
  RenderWorkspace first(tmp.path());
  // This constructor sweeps the root while first is open. Its non-blocking lock on first's lease
  // fails, which makes the sweep skip that folder.
  RenderWorkspace second(tmp.path());
  EXPECT_TRUE(fs::is_directory(first.path()));
  EXPECT_TRUE(fs::is_directory(second.path()));
  EXPECT_NE(first.path(), second.path());

  // The move hands over the descriptor without reopening the lease, so the lock never lapses; the
  // sweep run by third would otherwise delete the folder.
  RenderWorkspace moved = std::move(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_TRUE(moved.is_open());
  RenderWorkspace third(tmp.path());
  EXPECT_TRUE(fs::is_directory(moved.path()));
}

TEST(RenderWorkspace, ScopeExitByErrorRemovesTheFolder) {
  TempDir tmp;
  // Declared outside the block so the folder can be looked up after unwinding has destroyed the
  // workspace.
  std::string path;
  EXPECT_THROW(
      {
        RenderWorkspace ws(tmp.path());
        path = ws.path();
        write_file(fs::path(path) / "partial.mp4", "data");
        throw std::runtime_error("render failed");
      },
      std::runtime_error);
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST(RenderWorkspace, FailuresPropagate) {
  TempDir tmp;
  // mkdir reports EEXIST for a plain file as well, and only a directory is then accepted as the
  // root.
  write_file(tmp.path() / "qvn-render-workspaces", "not a folder");
  EXPECT_THROW(RenderWorkspace{tmp.path()}, std::system_error);

  // close without its root: the error reaches the caller, the workspace
  // stays open and a later close succeeds.
  TempDir other;
  RenderWorkspace ws(other.path());
  fs::remove_all(ws.root());
  // close takes the registry lock before it touches the lease. Opening the registry file fails
  // without its folder, so the lease descriptor is still held afterwards.
  EXPECT_THROW(ws.close(), std::system_error);
  EXPECT_TRUE(ws.is_open());
  // An empty root is enough: the registry file is created again on open, and the missing job
  // folder is no error.
  fs::create_directory(ws.root());
  ws.close();
  EXPECT_FALSE(ws.is_open());
}

// Runs body in a forked child and returns its exit status (-1 when it died
// by a signal). body returns the exit code.
int in_child(const std::function<int()>& body) {
  // The child leaves through _exit, so it neither returns into the test runner nor runs its exit
  // handlers. A failed expectation in the child would not reach the parent, so body reports by
  // exit code; 2 stands for an exception.
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Holder {
  pid_t pid = -1;
  std::string path;
  pid_t helper = -1;  // a program the holder started, still running
};

// A child process that opens a workspace, starts a long-running program (as
// FFmpeg would be) and waits to be killed.
Holder start_holder(const fs::path& parent) {
  // The child sends two lines, its job folder and the helper's pid. The parent reads until end of
  // file, which comes only when every copy of the write end is closed, hence the closes in the
  // helper, the child and the parent.
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    try {
      RenderWorkspace ws(parent);
      // Until the program has exec'd, its copy of the lease descriptor still
      // holds the lock; report only after exec closed it.
      int exec_pipe[2];
      // Close-on-exec makes this pipe a signal: once the holder has closed its own write end, the
      // read below returns 0 as soon as exec closes the helper's copy.
      if (::pipe2(exec_pipe, O_CLOEXEC) != 0) ::_exit(4);
      pid_t helper = ::fork();
      if (helper == 0) {
        ::close(fds[1]);
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(exec_pipe[1]);
      char c;
      while (::read(exec_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::close(exec_pipe[0]);
      std::string line = ws.path() + "\n" + std::to_string(helper) + "\n";
      if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(3);
      ::close(fds[1]);
      // Keeps ws in scope with its lease locked. SIGKILL then ends the process without running the
      // destructor, as a crash would.
      for (;;) ::pause();
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  Holder h;
  h.pid = pid;
  std::istringstream in(text);
  std::string helper;
  std::getline(in, h.path);
  std::getline(in, helper);
  // A child that exits early closes the pipe without writing, which leaves both lines empty.
  if (h.path.empty() || helper.empty()) throw std::runtime_error("holder did not start");
  h.helper = static_cast<pid_t>(std::stol(helper));
  return h;
}

void kill_and_reap(pid_t pid) {
  // kill treats -1 as every process it may signal and 0 as the caller's own group, so the -1 that
  // marks a finished holder must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Ends the holders and the programs they started however the test ends.
struct HolderGuard {
  std::vector<Holder*> holders;
  ~HolderGuard() {
    for (Holder* h : holders) {
      kill_and_reap(h->pid);
      // Reparented once its holder died, so only signalled here.
      if (h->helper > 0) ::kill(h->helper, SIGKILL);
    }
  }
};

TEST(RenderWorkspace, KilledOwnersFolderIsSweptAndLiveSiblingKept) {
  TempDir tmp;
  HolderGuard guard;
  Holder dead = start_holder(tmp.path());
  guard.holders.push_back(&dead);
  Holder live = start_holder(tmp.path());
  guard.holders.push_back(&live);
  ASSERT_TRUE(fs::is_directory(dead.path));
  EXPECT_FALSE(lockable(fs::path(dead.path) / ".lease"));

  // Waiting for the child ensures that its descriptors are closed and the lease is unlocked before
  // the next sweep. The stored pid becomes -1 because the number may be reused once reaped.
  kill_and_reap(std::exchange(dead.pid, -1));
  // Nothing happens to the dead folder before the next creation, even while
  // the program it started keeps running.
  EXPECT_TRUE(fs::is_directory(dead.path));
  RenderWorkspace ws(tmp.path());
  EXPECT_FALSE(fs::exists(dead.path));
  EXPECT_TRUE(fs::is_directory(live.path));
  EXPECT_FALSE(lockable(fs::path(live.path) / ".lease"));
}

TEST(RenderWorkspace, DeadFolderThatCannotBeRemovedIsSkipped) {
  TempDir tmp;
  const bool root_user = ::geteuid() == 0;
  // Root may delete anything, so the check runs as an unprivileged user.
  if (root_user) {
    ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
  }
  const fs::path parent = tmp.path();
  // Giving up root cannot be undone, so it happens in a child. The group goes first, since after
  // setuid the process may no longer change it. Exit code 10 means this step failed, 11 that the
  // expectations did not hold.
  int status = in_child([&] {
    if (root_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    const fs::path root = parent / "qvn-render-workspaces";
    fs::create_directories(root / "job-stuck" / "locked");
    write_file(root / "job-stuck" / "locked" / "frame.png", "x");
    // Without write permission on the folder, frame.png cannot be unlinked. remove_all throws a
    // filesystem_error, which is a system_error, and the sweep moves on to the next entry.
    fs::permissions(root / "job-stuck" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    RenderWorkspace ws(parent);
    bool ok = fs::exists(root / "job-stuck" / "locked" / "frame.png") &&
              fs::is_directory(ws.path());
    ws.close();
    // Gives the rights back so that the temporary folder can be deleted afterwards.
    fs::permissions(root / "job-stuck" / "locked", fs::perms::owner_all);
    return ok ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qvn::timeline
