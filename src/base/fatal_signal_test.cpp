#include "base/fatal_signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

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
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"child.pid", "released.tmp"})) << sig;
  }
}

}  // namespace
}  // namespace qvn::fatal
