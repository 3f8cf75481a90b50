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

#include "base/clock.h"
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

// A child that publishes its pid (whole, by a rename) and then sleeps.
std::vector<std::string> sleeper_writing_pid(const fs::path& pid_file) {
  const std::string f = pid_file.string();
  return {"sh", "-c", "echo $$ > '" + f + "'.part && mv '" + f + "'.part '" + f + "' && exec sleep 30"};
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
      proc::run(sleeper_writing_pid(pid_file));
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

// Inside a stop section the stop waits for the section's owner, whose waits
// end early and who tidies up within a grace; the run then ends as the
// handler ends it. An owner that never gets there is ended by the deadline
// or by a second signal.
TEST(FatalSignal, AStopInsideASectionWaitsForItsOwner) {
  enum class Owner { Tidies, Leaves, Ignores };
  struct Case {
    Owner owner;
    std::vector<int> sent;  // each after the owner noticed the first
    int status;
    std::string marker;     // what the owner wrote
  };
  const Case cases[] = {
      {Owner::Tidies, {SIGTERM}, 143, "tidied 15"},
      {Owner::Tidies, {SIGINT}, 130, "tidied 2"},
      {Owner::Leaves, {SIGHUP}, 129, "leaving"},
      {Owner::Ignores, {SIGTERM}, 143, ""},          // the deadline
      {Owner::Ignores, {SIGTERM, SIGINT}, 130, ""},  // the second signal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    const fs::path pid_file = dir / "child.pid";
    const fs::path noticed = dir / "noticed";
    pid_t backend = ::fork();
    if (backend == 0) {
      install_handlers();
      std::ofstream(dir / "loose.tmp") << "x";
      Removal file(dir / "loose.tmp", Kind::File);
      std::thread([&] {
        proc::run(sleeper_writing_pid(pid_file));
      }).detach();
      auto mark = [&](const std::string& text) { std::ofstream(dir / "marker") << text; };
      {
        StopSection section(1);
        std::ofstream(dir / "ready") << "x";
        if (c.owner == Owner::Tidies) {
          try {
            system_clock().sleep(60);
            throw_if_stopping();
          } catch (const Interrupted& stop) {
            StopGrace grace(0.5);
            const bool spared = cut_now() == Cut::None;
            system_clock().sleep(60);  // until the grace runs out
            if (spared && cut_now() == Cut::GraceOver) mark("tidied " + std::to_string(stop.signal));
            complete_pending_stop();
          }
          ::_exit(1);
        }
        while (pending_stop() == 0) ::usleep(1000);
        std::ofstream(noticed) << "x";
        if (c.owner == Owner::Ignores) {
          for (;;) ::pause();
        }
        mark("leaving");
      }
      ::_exit(2);
    }
    ASSERT_TRUE(qvn::testing::eventually([&] { return fs::exists(pid_file) && fs::exists(dir / "ready"); }));
    const pid_t child = read_pid(pid_file);
    ::kill(backend, c.sent.front());
    for (std::size_t i = 1; i < c.sent.size(); ++i) {
      ASSERT_TRUE(qvn::testing::eventually([&] { return fs::exists(noticed); }));
      ::kill(backend, c.sent[i]);
    }
    int status = 0;
    ASSERT_TRUE(qvn::testing::eventually([&] { return ::waitpid(backend, &status, WNOHANG) == backend; },
                                         std::chrono::seconds(30)));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_FALSE(qvn::testing::process_running(child));
    EXPECT_FALSE(fs::exists(dir / "loose.tmp"));
    EXPECT_EQ(fs::exists(dir / "marker") ? qvn::testing::read_file(dir / "marker") : "", c.marker);
  }
}

}  // namespace
}  // namespace qvn::fatal
