#include "base/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace qvn::proc {
namespace {

TEST(Process, CheckedRunsThrowWithTheExitDescription) {
  EXPECT_TRUE(run_checked({"sh", "-c", "exit 0"}).ok());
  struct Case {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
    std::string message;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 3"}, {}, "sh returned non-zero exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, {}, "sh was killed by signal 9"},
      {{"sleep", "5"}, std::chrono::milliseconds(50), "sleep timed out"},
  };
  for (const Case& c : cases) {
    Options options;
    options.timeout = c.timeout;
    try {
      run_checked(c.argv, options);
      ADD_FAILURE() << c.message;
    } catch (const ExitError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(run_checked({"/no/such/program"}), SpawnError);
}

TEST(Process, CapturesMergedAndSeparateOutput) {
  auto merged = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(merged.status, 3);
  EXPECT_NE(merged.output.find("out\n"), std::string::npos);
  EXPECT_NE(merged.output.find("err\n"), std::string::npos);

  Options sep;
  sep.output = Output::Separate;
  auto r = run({"sh", "-c", "echo out; echo err >&2"}, sep);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error, "err\n");
}

TEST(Process, ArgumentsAreNeverShellParsed) {
  auto r = run({"printf", "%s|", "a b", "$(echo no)", "*", ";rm"});
  EXPECT_EQ(r.output, "a b|$(echo no)|*|;rm|");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  Options sep;
  sep.output = Output::Separate;
  auto r = run({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}, sep);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), 3000000u);
  EXPECT_EQ(r.error.size(), 3000000u);
}

TEST(Process, StandardInputIsDevNullUnlessGiven) {
  EXPECT_EQ(run({"cat"}).output, "");
  Options o;
  o.input = std::string(200000, 'x');
  EXPECT_EQ(run({"wc", "-c"}, o).output.find("200000"), 0u);
}

TEST(Process, TimeLimitKillsAndReaps) {
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  auto r = run({"sleep", "10"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -9);
  EXPECT_FALSE(r.ok());
}

TEST(Process, SignalBecomesNegativeStatus) {
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).status, -15);
}

TEST(Process, MissingProgramIsASpawnError) {
  EXPECT_THROW(run({"qvn-no-such-program-xyz"}), SpawnError);
  EXPECT_THROW(run({"/nonexistent/tool"}), SpawnError);
}

TEST(Process, WorkingFolderAndEnvironment) {
  Options o;
  o.cwd = "/tmp";
  o.env_overrides["QVN_PROBE"] = "v1";
  auto r = run({"sh", "-c", "pwd; echo $QVN_PROBE"}, o);
  EXPECT_EQ(r.output, "/tmp\nv1\n");
}

TEST(Process, ChildrenGetDefaultSigpipeAndNoInheritedDescriptors) {
  ignore_sigpipe();
  // A child writing into a closed pipe must die of SIGPIPE, not loop on EPIPE.
  // (With SIGPIPE still ignored, yes would report "Broken pipe".)
  auto r = run({"sh", "-c", "yes | head -c 1 >/dev/null"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  int fd = ::fcntl(raw, F_DUPFD_CLOEXEC, 57);  // clear of the listing's own descriptors
  ::close(raw);
  auto listing = run({"sh", "-c", "ls /proc/self/fd"});
  ::close(fd);
  EXPECT_EQ(listing.output.find(std::to_string(fd) + "\n"), std::string::npos) << listing.output;
}

TEST(Process, ChildrenDieWithTheBackendEvenOfSigkill) {
  // The runner in a worker thread, as the pipeline runs it.
  testing::TempDir dir;
  const std::string pid_file = (dir / "child.pid").string();
  pid_t backend = ::fork();
  if (backend == 0) {
    std::thread worker([&] {
      run({"sh", "-c", "echo $$ > '" + pid_file + "'.part && mv '" + pid_file + "'.part '" + pid_file +
                           "' && exec sleep 30"});
    });
    worker.join();
    ::_exit(0);
  }
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pid_file); }));
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_TRUE(testing::process_running(child));
  ::kill(backend, SIGKILL);
  ::waitpid(backend, nullptr, 0);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(child); }, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace qvn::proc
