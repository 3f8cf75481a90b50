#include "base/fatal_signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/output_file.h"
#include "base/process.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace qvn::fatal {
namespace {

namespace fs = std::filesystem;
using qvn::testing::TempDir;

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(FatalSignal, StopsChildrenAndRemovesTheRunsTemporaries) {
  const std::pair<int, int> cases[] = {{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}};
  for (auto [sig, expected_status] : cases) {
    TempDir dir;
    const fs::path pid_file = dir / "child.pid";
    pid_t backend = ::fork();
    if (backend == 0) {
      install_handlers();
      std::ofstream(dir / "loose.tmp") << "x";
      Removal file(dir / "loose.tmp", Kind::File);
      fs::create_directories(dir / "work" / "deep");
      std::ofstream(dir / "work" / "deep" / "a") << "x";
      Removal folder(dir / "work", Kind::Folder);
      std::ofstream(dir / "released.tmp") << "x";
      Removal released(dir / "released.tmp", Kind::File);
      released.release();
      outfile::PendingOutput out(dir / "out.mp4");
      proc::run({"sh", "-c", "echo $$ > '" + pid_file.string() + "'.part && mv '" + pid_file.string() +
                                 "'.part '" + pid_file.string() + "' && exec sleep 30"});
      ::_exit(0);
    }
    ASSERT_TRUE(qvn::testing::eventually([&] { return fs::exists(pid_file); }));
    pid_t child = read_pid(pid_file);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(qvn::testing::process_running(child));
    ::kill(backend, sig);
    int status = 0;
    ::waitpid(backend, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), expected_status);
    EXPECT_FALSE(qvn::testing::process_running(child));
    EXPECT_EQ(qvn::testing::names_in(dir.path()), (std::vector<std::string>{"child.pid", "released.tmp"})) << sig;
  }
}

// The signal reaches one thread while others make and drop temporaries and
// start children without pause: whatever they made before the run ends goes
// with it, and every child that ran is dead.
TEST(FatalSignal, OtherThreadsStopBeforeTheCleanUp) {
  for (int trial = 0; trial < 5; ++trial) {
    TempDir dir;
    fs::create_directories(dir / "churn");
    fs::create_directories(dir / "many");
    const fs::path pids = dir / "pids";
    pid_t backend = ::fork();
    if (backend == 0) {
      install_handlers();
      // Many registrations make the clean-up take a while; the first slot is
      // left free for the churning thread, so it is read first.
      std::vector<std::unique_ptr<Removal>> many;
      for (int i = 0; i < 600; ++i) {
        const fs::path f = dir / "many" / std::to_string(i);
        std::ofstream(f) << "x";
        many.push_back(std::make_unique<Removal>(f, Kind::File));
      }
      many.front().reset();
      fs::remove(dir / "many" / "0");
      std::thread churn([&] {
        for (;;) outfile::PendingOutput out(dir / "churn" / "out.mp4");
      });
      std::thread spawner([&] {
        proc::Options o;
        o.timeout = std::chrono::milliseconds(50);
        for (;;) proc::run({"sh", "-c", "echo $$ >> '" + pids.string() + "'; exec sleep 30"}, o);
      });
      for (;;) ::pause();
    }
    ASSERT_TRUE(qvn::testing::eventually([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }));
    ::kill(backend, SIGTERM);
    int status = 0;
    ::waitpid(backend, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_TRUE(fs::is_empty(dir / "churn")) << trial;
    EXPECT_TRUE(fs::is_empty(dir / "many")) << trial;
    std::ifstream in(pids);
    for (pid_t child; in >> child;) EXPECT_FALSE(qvn::testing::process_running(child)) << child;
  }
}

// A stop signal that was ignored when the run started stays ignored; a
// second one while the first is handled changes nothing.
TEST(FatalSignal, IgnoredSignalsStayIgnoredAndASecondSignalChangesNothing) {
  struct Case {
    int ignored;  // 0: none
    std::vector<int> sent;
    std::set<int> statuses;
  };
  const Case cases[] = {
      {SIGHUP, {SIGHUP, SIGTERM}, {143}},
      {SIGINT, {SIGINT, SIGTERM}, {143}},
      {0, {SIGHUP, SIGTERM}, {129}},
      {0, {SIGTERM, SIGINT, SIGTERM}, {130, 143}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path ready = dir / "ready";
    pid_t backend = ::fork();
    if (backend == 0) {
      if (c.ignored != 0) ::signal(c.ignored, SIG_IGN);
      install_handlers();
      std::ofstream(dir / "loose.tmp") << "x";
      Removal file(dir / "loose.tmp", Kind::File);
      std::ofstream(ready) << "x";
      for (;;) ::pause();
    }
    ASSERT_TRUE(qvn::testing::eventually([&] { return fs::exists(ready); }));
    for (int sig : c.sent) ::kill(backend, sig);
    int status = 0;
    ::waitpid(backend, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.sent.front();
    EXPECT_TRUE(c.statuses.count(WEXITSTATUS(status))) << WEXITSTATUS(status);
    EXPECT_FALSE(fs::exists(dir / "loose.tmp"));
  }
}

}  // namespace
}  // namespace qvn::fatal
