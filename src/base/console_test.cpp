/*
 * Exercises the print functions in two ways: through a capturing sink that records messages and
 * their units, and through a real FdSink on files and pipes. The sink is process-wide state, so
 * each test that installs an FdSink puts nullptr back before that local object goes away.
 */
#include "base/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/console_capture.h"
#include "testing/temp_dir.h"

namespace qvn::console {
namespace {

TEST(Console, PrintLineHandsTextAndLineEndAsOneUnitOfTwoMessages) {
  testing::ConsoleCapture capture;
  print_line("hello");
  print("raw\n", Stream::Err);
  print_messages({"a", " ", "b", "\n"});
  auto msgs = capture.messages();
  // Two messages from print_line, one from print and four from print_messages.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[0].text, "hello");
  EXPECT_EQ(msgs[1].text, "\n");
  EXPECT_EQ(msgs[0].unit, msgs[1].unit);
  EXPECT_EQ(msgs[2].stream, Stream::Err);
  EXPECT_EQ(msgs[2].text, "raw\n");
  EXPECT_NE(msgs[2].unit, msgs[1].unit);
  EXPECT_EQ(capture.out(), "hello\na b\n");
}

TEST(Console, UninstallingRestoresTheDirectSink) {
  Sink* before = &current();
  {
    testing::ConsoleCapture capture;
    EXPECT_EQ(&current(), &capture);
  }
  EXPECT_EQ(&current(), before);
}

TEST(Console, FdSinkWritesEachStreamToItsDescriptor) {
  testing::TempDir dir;
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  FdSink sink(out, err);
  install(&sink);
  print_line("中文 line");
  print("x", Stream::Err);
  // An empty text writes no bytes, so this only adds the line end that completes "x".
  print_line("", Stream::Err);
  install(nullptr);
  ::close(out);
  ::close(err);
  EXPECT_EQ(qvn::testing::read_file(dir / "out"), "中文 line\n");
  EXPECT_EQ(qvn::testing::read_file(dir / "err"), "x\n");
}

TEST(Console, WriteFailureReachesThePrinter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With SIGPIPE ignored, the closed pipe is an EPIPE error.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  FdSink sink(fds[1], fds[1]);
  install(&sink);
  // The read end is closed, so the first write fails and the exception passes through the sink to
  // the caller.
  EXPECT_THROW(print_line("lost"), std::system_error);
  install(nullptr);
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
}

TEST(Console, NonBlockingDescriptorIsWaitedOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // 1 MiB is far more than a Linux pipe holds by default, so the writer must meet a full pipe and
  // wait.
  std::string message(1 << 20, 'x');
  // Scattered letters make a lost, repeated or reordered piece show up in the final comparison,
  // which a uniform fill would hide.
  for (std::size_t i = 0; i < message.size(); i += 997) message[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      // Pauses when the total is a multiple of 256 KiB, giving the writer time to fill the pipe
      // again.
      if (received.size() % (64 * 4096) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_NO_THROW(write_all(fds[1], message));
  ::close(fds[1]);
  // The reader's loop ends at end of file, which needs the write end closed first; joining before
  // that would hang.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, message);
}

TEST(Console, FailureTextNamesWhatWasWritten) {
  // On Linux every write to this device fails with ENOSPC, which gives a predictable reason text.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    write_all(fd, "x", "log file /x/backend.log");
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "log file /x/backend.log: No space left on device");
  }
  ::close(fd);
}

TEST(Console, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Both streams share one descriptor here, though the threads print only to Out.
  FdSink sink(fd, fd);
  install(&sink);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) print_line("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  install(nullptr);
  ::close(fd);

  std::istringstream in(qvn::testing::read_file(dir / "out"));
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d line %d", &t, &i), 2) << line;
    ASSERT_EQ(line, "t" + std::to_string(t) + " line " + std::to_string(i));
    // Lines of different threads may mix in any order, but each thread's own numbers must rise by
    // one from 0, so a missing or doubled line fails here.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace qvn::console
