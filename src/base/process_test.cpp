/*
 * Runs real programs through the process runner and compares exit status, captured text or thrown
 * error with fixed expectations. Most cases start a shell or small utility with run(),
 * run_checked() or StreamingChild, so what is checked is what the child itself saw: descriptors,
 * signal mask, environment, folder. Where a test must close standard descriptors or kill the
 * backend, it forks first and works in the copy, leaving the test process intact. Children are
 * then found again by exit code, by a pid file or by counting this process's children.
 */
#include "base/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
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
    // Zero, which {} gives in the cases below, means no limit to run().
    std::chrono::milliseconds timeout;
    std::string message;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 3"}, {}, "sh returned non-zero exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, {}, "sh was killed by signal 9"},
      {{"sleep", "5"}, std::chrono::milliseconds(50), "sleep timed out"},
  };
  // The last case also ends by signal 9, but exit_description looks at timed_out first, so its
  // message is the timeout.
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
  // No child ever ran, so there is no Result to describe: run() itself throws before ExitError can
  // come into play.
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
  // printf repeats its format for each argument, so every "|" marks where one argument ended. A
  // shell would have expanded the second and third and cut the line at ";".
  auto r = run({"printf", "%s|", "a b", "$(echo no)", "*", ";rm"});
  EXPECT_EQ(r.output, "a b|$(echo no)|*|;rm|");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  Options sep;
  sep.output = Output::Separate;
  // Each stream is far larger than a pipe's usual capacity, and the first is written whole before
  // the second starts. Reading standard error to its end first would block both sides for ever;
  // run() polls the two together.
  auto r = run({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}, sep);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), 3000000u);
  EXPECT_EQ(r.error.size(), 3000000u);
}

TEST(Process, StandardInputIsDevNullUnlessGiven) {
  EXPECT_EQ(run({"cat"}).output, "");
  Options o;
  // More than a pipe usually holds, so wc must read while run() is still writing. It prints its
  // count only once run() has closed the write end.
  o.input = std::string(200000, 'x');
  EXPECT_EQ(run({"wc", "-c"}, o).output.find("200000"), 0u);
}

TEST(Process, TimeLimitKillsAndReaps) {
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  auto r = run({"sleep", "10"}, o);
  EXPECT_TRUE(r.timed_out);
  // SIGKILL is signal 9, and status_code negates it. A timed-out child is still reaped, so its
  // real status is kept beside timed_out.
  EXPECT_EQ(r.status, -9);
  EXPECT_FALSE(r.ok());
}

TEST(Process, SignalBecomesNegativeStatus) {
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).status, -15);
}

TEST(Process, MissingProgramIsASpawnError) {
  // The two names take different paths in resolve_program: without a slash every PATH folder is
  // tried, with one only that path is checked. Both fail before a child is started.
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

TEST(Process, EnvironmentAndOutputModes) {
  Options replaced;
  replaced.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"PATH", "/usr/bin:/bin"}};
  replaced.env_overrides["ONLY"] = "2";
  replaced.env_overrides["EXTRA"] = "3";
  // build_env starts from the given map, then lets the overrides win: ONLY goes from 1 to 2 and
  // EXTRA is added. The map is sorted by name, which fixes the order of the lines.
  EXPECT_EQ(run({"env"}, replaced).output, "EXTRA=3\nONLY=2\nPATH=/usr/bin:/bin\n");

  // In a pipeline $$ is still the pid of the outer shell, so these links are the ones run() set
  // up, not the pipe to cat.
  const std::string where = "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2";
  // Where the shell's own descriptors lead, written by its child into a file.
  testing::TempDir dir;
  const std::string listing = (dir / "fds").string();
  for (Output mode : {Output::Discard, Output::Inherit}) {
    Options o;
    o.output = mode;
    // Neither mode captures anything, so result.output would be empty; the file carries the answer
    // instead.
    EXPECT_TRUE(run({"sh", "-c", where + " | cat > '" + listing + "'"}, o).ok());
    std::ifstream in(listing);
    std::string in0, out1, err2;
    std::getline(in, in0);
    std::getline(in, out1);
    std::getline(in, err2);
    EXPECT_EQ(in0, "/dev/null");
    if (mode == Output::Discard) {
      EXPECT_EQ(out1, "/dev/null");
      EXPECT_EQ(err2, "/dev/null");
    } else {
      // Inherit leaves 1 and 2 alone, so they lead where this process's own do. Descriptor 0 is
      // /dev/null in both modes.
      EXPECT_EQ(out1, std::filesystem::read_symlink("/proc/self/fd/1").string());
      EXPECT_EQ(err2, std::filesystem::read_symlink("/proc/self/fd/2").string());
    }
  }
}

TEST(Process, ChildrenStartWithNoSignalBlocked) {
  sigset_t usr1, previous;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previous);
  auto r = run({"grep", "^SigBlk:", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // spawn() blocks every signal around clone, and the child empties its mask just before exec.
  // Restoring the caller's mask instead would leave the SIGUSR1 bit set here.
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\n");
}

TEST(Process, StartFailuresReportTheirError) {
  testing::TempDir dir;
  dir.write("plain", "not a program");
  ::chmod((dir / "plain").c_str(), 0644);
  dir.write("garbage", std::string("\x01\x02\x03\x04 not a program", 20));
  ::chmod((dir / "garbage").c_str(), 0755);
  struct Case {
    std::string program;
    std::string cwd;
    // Expected errno. For the first three cases it arises in the child, from execve or chdir, and
    // comes back through the shared ChildSetup::error; the last is found missing before the start.
    int error;
  };
  const Case cases[] = {
      {(dir / "plain").string(), "", EACCES},
      {(dir / "garbage").string(), "", ENOEXEC},
      {"true", (dir / "missing").string(), ENOENT},
      {(dir / "none").string(), "", ENOENT},
  };
  for (const Case& c : cases) {
    Options o;
    o.cwd = c.cwd;
    try {
      run({c.program}, o);
      ADD_FAILURE() << c.program;
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.error_number, c.error) << c.program << " " << e.what();
    }
  }
}

TEST(Process, ChildrenGetDefaultSigpipeAndNoInheritedDescriptors) {
  ignore_sigpipe();
  // A child writing into a closed pipe must die of SIGPIPE, not loop on EPIPE.
  // (With SIGPIPE still ignored, yes would report "Broken pipe".)
  auto r = run({"sh", "-c", "yes | head -c 1 >/dev/null"});
  EXPECT_TRUE(r.ok());
  // Standard error is merged into output, so a complaint from yes would show up here.
  EXPECT_EQ(r.output, "");
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  int fd = ::fcntl(raw, F_DUPFD_CLOEXEC, 57);  // clear of the listing's own descriptors
  ::close(raw);
  auto listing = run({"sh", "-c", "ls /proc/self/fd"});
  ::close(fd);
  // The newline keeps 57 from matching a longer number such as 570.
  EXPECT_EQ(listing.output.find(std::to_string(fd) + "\n"), std::string::npos) << listing.output;
}

TEST(Process, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  // Bit n set means descriptor n is closed: 5 closes 0 and 2. Masks 1 to 7 cover each combination
  // with at least one closed.
  for (int closed_mask = 1; closed_mask < 8; ++closed_mask) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int fd = 0; fd <= 2; ++fd) {
        if (closed_mask & (1 << fd)) ::close(fd);
      }
      // The exit code tells the parent which check failed: 10 for the call itself, 20 + fd for the
      // access mode, 30 + fd for the target, 40 when a later open still got a standard number.
      if (!open_missing_standard_descriptors()) ::_exit(10);
      const int next = ::open("/dev/null", O_RDONLY);  // what a log file would get
      for (int fd = 0; fd <= 2; ++fd) {
        if (!(closed_mask & (1 << fd))) continue;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) != (fd == 0 ? O_RDONLY : O_WRONLY)) ::_exit(20 + fd);
        if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)) != "/dev/null") ::_exit(30 + fd);
      }
      ::_exit(next > 2 ? 0 : 40);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed " << closed_mask;
  }
}

TEST(Process, ChildrenDieWithTheBackendEvenOfSigkill) {
  // The runner in a worker thread, as the pipeline runs it.
  testing::TempDir dir;
  const std::string pid_file = (dir / "child.pid").string();
  pid_t backend = ::fork();
  if (backend == 0) {
    std::thread worker([&] {
      // The pid is written to a side file and renamed, so once pid_file exists it is complete.
      // exec keeps that pid for sleep.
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
  // One second is far below the 30 of sleep, so the child cannot have ended by itself.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(child); }, std::chrono::seconds(1)));
}

TEST(Process, AnOpenProgramFileRunsWhateverItsPathNamesMeanwhile) {
  testing::TempDir dir;
  const auto prog = dir / "prog";
  std::filesystem::copy_file("/bin/echo", prog);
  int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::copy_file("/bin/false", dir / "other");
  // The rename changes only what the name leads to; fd still refers to the copy of echo.
  std::filesystem::rename(dir / "other", prog);
  Options options;
  options.program_fd = fd;
  Result r = run({prog.string(), "checked"}, options);
  ::close(fd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "checked\n");
  EXPECT_EQ(run({prog.string()}).status, 1);  // the path itself is the other program now
}

TEST(Process, AnOpenProgramFileMayBeAScript) {
  // The interpreter reads the script through /dev/fd/N of the open file.
  testing::TempDir dir;
  const auto prog = dir / "prog";
  std::ofstream(prog) << "#!/bin/sh\necho \"script $1\"\n";
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Options options;
  options.program_fd = fd;
  Result r = run({prog.string(), "ran"}, options);
  EXPECT_EQ(r.status, 0) << r.output;
  // The interpreter gets /dev/fd/N as the script name in place of argv[0], so "ran" is still $1.
  EXPECT_EQ(r.output, "script ran\n");
  // The parent's descriptor keeps close-on-exec: a later child never holds it.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fd);
}

TEST(StreamingChild, ReadsAsItRunsAndSeesItsOwnEnd) {
  // A second child never holds the first one's pipe: the first stream ends
  // while the second is still running.
  const std::size_t before = testing::children_of(::getpid()).size();
  StreamingChild first({"/bin/sh", "-c", "printf abc"});
  // exec puts yes in place of the shell under the same pid, so the later kill reaches the writer
  // itself.
  StreamingChild second({"/bin/sh", "-c", "exec yes"});
  char buf[16];
  ASSERT_GT(second.read_some(buf, sizeof buf), 0u);
  std::string got;
  while (std::size_t n = first.read_some(buf, sizeof buf)) got.append(buf, n);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(first.status(), 0);
  // first has been reaped by wait(), so only second is left.
  EXPECT_EQ(testing::children_of(::getpid()).size(), before + 1);
  second.close_output();
  second.kill_and_wait();
  // Ended by a signal: the kill, or the closed pipe if that came first.
  ASSERT_TRUE(second.status());
  EXPECT_TRUE(*second.status() == -SIGKILL || *second.status() == -SIGPIPE) << *second.status();
  EXPECT_EQ(testing::children_of(::getpid()).size(), before);
  {
    // Nothing is closed or killed by hand here: the destructor must do both and reap, or the count
    // below stays one too high.
    StreamingChild dropped({"/bin/sh", "-c", "exec yes"});
    ASSERT_GT(dropped.read_some(buf, sizeof buf), 0u);
  }
  EXPECT_EQ(testing::children_of(::getpid()).size(), before);
  EXPECT_THROW(StreamingChild({"/nonexistent/program"}), SpawnError);
}

}  // namespace
}  // namespace qvn::proc
