/*
 * Checks the log tee, debug_log and local_timestamp against real files. Most tee cases build a
 * TeeRun, which points both console descriptors at files in a temporary folder, then print through
 * the installed sink or straight to a writer and compare the file contents exactly. A fake clock
 * and TZ=UTC fix the stamp, so the expected log text can be spelled out. The console sink is
 * process-wide, so a test that installs a tee has to take it out again before the tee or its
 * descriptors go away.
 */
#include "cli/log_tee.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "cli/debug_log.h"
#include "runtime/crypt_logger.h"
#include "testing/temp_dir.h"

namespace qvn::cli {
namespace {

namespace fs = std::filesystem;
using console::Stream;

const runtime::LogKey& test_key() {
  // The literal has the 32 characters a key needs (9 + 10 + 1 + 12), since the parse result is
  // dereferenced at once.
  static const runtime::LogKey key = *runtime::parse_log_key("TEST_KEY_0123456789_ABCDEFGHIJKL");
  return key;
}

// getline drops the line ends and also returns an unfinished last line, so the result does not
// tell whether the text ended in a newline.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A tee set-up writing its console streams to files in a private folder.
class TeeRun {
 public:
  explicit TeeRun(bool is_prod, bool protocol_only = false, bool with_key = true) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // LogFile::open creates the file but not its folder.
    fs::create_directories(logs());
    out_fd_ = ::open((dir_ / "console.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    err_fd_ = ::open((dir_ / "console.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    LogTeeOptions o;
    o.is_prod = is_prod;
    o.protocol_only = protocol_only;
    o.log_file_prod = logs() / "backend.dat";
    o.log_file_dev = logs() / "backend.log";
    // The pair is the parsed key and the mark that a key was present at all.
    if (with_key) o.key = {test_key(), true};
    o.out_fd = out_fd_;
    o.err_fd = err_fd_;
    // The tee keeps a reference to this clock. clock_ is declared before tee_, so it is destroyed
    // after it.
    o.clock = &clock_;
    tee_ = make_log_tee(o);
  }
  ~TeeRun() {
    // Members are destroyed only after this body, so the sink is cleared while the tee still
    // exists and before its descriptors are closed.
    console::install(nullptr);
    ::close(out_fd_);
    ::close(err_fd_);
  }
  // Kept apart from the constructor so that tests writing straight to out() or err() leave the
  // process-wide sink alone.
  void install() { console::install(tee_.get()); }
  DualWriter& out() { return tee_->writer(Stream::Out); }
  DualWriter& err() { return tee_->writer(Stream::Err); }
  fs::path logs() const { return dir_ / "logs"; }
  std::string console_out() const { return qvn::testing::read_file(dir_ / "console.out"); }
  std::string console_err() const { return qvn::testing::read_file(dir_ / "console.err"); }
  std::string log(bool prod) const { return qvn::testing::read_file(logs() / (prod ? "backend.dat" : "backend.log")); }
  FakeClock clock_{1000.0, 1.7e9};  // 2023-11-14 22:13:20 UTC

 private:
  testing::TempDir dir_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::unique_ptr<LogTee> tee_;
};

// The stamp for the fake clock's wall time, with the space that log_line puts after it.
constexpr const char* kTs = "[2023-11-14 22:13:20] ";

// Seven calls that should give five log entries: the blank " \t\n" reaches the console but not the
// log, and the empty string leaves no trace in either. The line end that print_line adds is a
// blank message of its own and is not logged.
void print_sample() {
  console::print_line("word");
  console::print(" \t\n");
  console::print("");
  console::print("two\nlines");
  console::print("own end\n");
  console::print_line("错误 line", Stream::Err);
  console::print_line("\n__JSON_START__\n{\"success\": true}\n__JSON_END__\n");
}

// "two\nlines" has no line end, so "own end" follows it directly on the console. The last two
// newlines are the block's own and the one from print_line.
constexpr const char* kSampleOut =
    "word\n \t\ntwo\nlinesown end\n\n__JSON_START__\n{\"success\": true}\n__JSON_END__\n\n";

TEST(LogTee, DevelopmentBuildLogsPlainLines) {
  TeeRun run(/*is_prod=*/false);
  run.install();
  print_sample();
  EXPECT_EQ(run.console_out(), kSampleOut);
  EXPECT_EQ(run.console_err(), "错误 line\n");
  std::string ts = kTs;
  // Unlike the console, the log ends "two\nlines" with a newline, while "own end\n" gets no second
  // one.
  EXPECT_EQ(run.log(false), ts + "word\n" + ts + "two\nlines\n" + ts + "own end\n" + ts +
                                "错误 line\n" + ts +
                                "\n__JSON_START__\n{\"success\": true}\n__JSON_END__\n");
  EXPECT_FALSE(fs::exists(run.logs() / "backend.dat"));
}

TEST(LogTee, PackagedBuildLogsOneEncryptedLinePerMessage) {
  TeeRun run(/*is_prod=*/true);
  run.install();
  print_sample();
  EXPECT_EQ(run.console_out(), kSampleOut);
  EXPECT_EQ(run.console_err(), "错误 line\n");
  auto lines = lines_of(run.log(true));
  std::vector<std::string> decoded;
  for (const auto& l : lines) decoded.push_back(runtime::decrypt_log(l, test_key()));
  std::string ts = kTs;
  // "own end\n" still has its newline after decryption and "word" has none, because the separator
  // between entries is added outside the encrypted text.
  EXPECT_EQ(decoded, (std::vector<std::string>{
                         ts + "word", ts + "two\nlines", ts + "own end\n", ts + "错误 line",
                         ts + "\n__JSON_START__\n{\"success\": true}\n__JSON_END__\n"}));
  EXPECT_FALSE(fs::exists(run.logs() / "backend.log"));
}

TEST(LogTee, PackagedBuildWithoutKeyKeepsTheConsoleOnly) {
  TeeRun run(/*is_prod=*/true, /*protocol_only=*/false, /*with_key=*/false);
  run.install();
  print_sample();
  EXPECT_EQ(run.console_out(), kSampleOut);
  EXPECT_TRUE(fs::is_empty(run.logs()));
}

TEST(LogTee, UnencryptableMessageIsLoggedAsAMarkerLine) {
  TeeRun run(/*is_prod=*/true);
  // The byte 0xff cannot occur in UTF-8. The entry must still arrive, readable and stamped, behind
  // the error prefix instead of being lost.
  run.out().write("bad \xff byte");
  EXPECT_EQ(run.log(true), std::string(runtime::ENCRYPT_ERROR_PREFIX) + kTs + "bad \xff byte\n");
}

TEST(LogTee, MalformedKeyIsReportedAndNothingIsLogged) {
  testing::TempDir dir;
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  LogTeeOptions o;
  o.is_prod = true;
  o.log_file_prod = dir / "backend.dat";
  o.log_file_dev = dir / "backend.log";
  // No key, but marked as present: the combination that triggers the warning.
  o.key = {std::nullopt, true};
  o.out_fd = out;
  o.err_fd = err;
  install_log_tee(o);
  console::print_line("after");
  // install_log_tee gives up ownership and its tee is never destroyed, so it must be uninstalled
  // before its descriptors are closed.
  console::install(nullptr);
  ::close(out);
  ::close(err);
  EXPECT_EQ(qvn::testing::read_file(dir / "out"), "after\n");
  EXPECT_EQ(qvn::testing::read_file(dir / "err"),
            "Warning: QVN_LOG_KEY is not 32 characters of A-Z, 0-9 and _; the log file is not "
            "written.\n");
  EXPECT_FALSE(fs::exists(dir / "backend.dat"));
}

TEST(LogTee, LogGrowsAcrossRuns) {
  testing::TempDir dir;
  fs::path file = dir / "backend.log";
  dir.write("backend.log", "earlier run\n");
  // Each pass opens the file and closes it again when log goes out of scope, like two runs of the
  // program; O_APPEND keeps the earlier text.
  for (int i = 0; i < 2; ++i) {
    auto log = LogFile::open(file);
    log->append("line " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(qvn::testing::read_file(file), "earlier run\nline 0\nline 1\n");
  // A folder cannot be opened for writing, and O_CREAT does not make missing parent folders; both
  // must throw.
  fs::create_directory(dir / "taken");
  EXPECT_THROW(LogFile::open(dir / "taken"), std::system_error);
  EXPECT_THROW(LogFile::open(dir / "missing" / "backend.log"), std::system_error);
}

TEST(LogTee, LogDescriptorIsNotInherited) {
  TeeRun run(/*is_prod=*/false);
  // /proc/self is the ls process itself, so a log descriptor that survived exec would be listed as
  // a link to backend.log.
  auto result = proc::run({"ls", "-l", "/proc/self/fd"});
  ASSERT_TRUE(result.ok()) << result.output;
  EXPECT_EQ(result.output.find("backend.log"), std::string::npos) << result.output;
}

// Each string in a case is one write call, because the filter carries state from call to call. In
// "[PROGRESS] 5", "x", "y\n", "z", the first opens a line, "x" keeps it open, "y\n" closes it and
// "z" is dropped.
TEST(LogTee, ProtocolOnlyPassesProtocolLinesAndCreatesNoLog) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::string console;
  } cases[] = {
      {"partial event and its line end", {"[PARTIAL] {\"a\": 1}", "\n"}, "[PARTIAL] {\"a\": 1}\n"},
      {"progress after line ends", {"\r\n[PROGRESS] 50", "\n"}, "\r\n[PROGRESS] 50\n"},
      {"result block passes whole, the extra line end does not",
       {"\n__JSON_START__\n{}\n__JSON_END__\n", "\n"}, "\n__JSON_START__\n{}\n__JSON_END__\n"},
      {"marker without its blank", {"[PROGRESS]50", "\n"}, ""},
      {"marker later in the message", {"note [PARTIAL] x", "\n"}, ""},
      {"end marker after a finished line", {"done\n", "__JSON_END__", "\n"}, ""},
      {"ordinary log line", {"[Translate] chunk 1", "\n", "\n"}, ""},
      {"unfinished line lets the next message through",
       {"[PROGRESS] 5", "anything", "\n", "after"}, "[PROGRESS] 5anything\n"},
      {"unfinished continuation keeps the line open", {"[PROGRESS] 5", "x", "y\n", "z"},
       "[PROGRESS] 5xy\n"},
      {"protocol line with its own end", {"[PROGRESS] 7\n", "\n"}, "[PROGRESS] 7\n"},
      {"case matters", {"[partial] x", "\n", "__json_start__", "\n"}, ""},
  };
  for (const auto& c : cases) {
    // A fresh tee for each case, so a line left open by one cannot let text through in the next.
    TeeRun run(/*is_prod=*/false, /*protocol_only=*/true);
    for (const auto& m : c.messages) run.out().write(m);
    // The error stream has its own writer and its own open-line state: the traceback line is
    // dropped, whatever standard output did before.
    run.err().write("Traceback (most recent call last):\n");
    run.err().write("[PARTIAL] on stderr");
    run.err().write("\n");
    EXPECT_EQ(run.console_out(), c.console) << c.name;
    EXPECT_EQ(run.console_err(), "[PARTIAL] on stderr\n") << c.name;
    EXPECT_TRUE(fs::is_empty(run.logs())) << c.name;
  }
}

TEST(LogTee, ManyThreadsNeverBreakALine) {
  for (bool prod : {false, true}) {
    TeeRun run(prod);
    run.install();
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, since the loop goes on changing it while the threads run.
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          console::print_line("t" + std::to_string(t) + " 第" + std::to_string(i) + "行",
                              t % 2 == 0 ? Stream::Out : Stream::Err);
        }
      });
    }
    for (auto& th : threads) th.join();

    auto check = [&](const std::vector<std::string>& lines, bool logged) {
      // next[t] is the number expected next from thread t. Threads may interleave freely, but each
      // one's lines must be whole and in order.
      std::vector<int> next(kThreads, 0);
      // A copy, because decrypting and cutting off the stamp change the line.
      for (std::string line : lines) {
        if (logged && prod) line = runtime::decrypt_log(line, test_key());
        if (logged) {
          ASSERT_TRUE(line.starts_with(kTs)) << line;
          line = line.substr(std::string(kTs).size());
        }
        int t = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d", &t), 1) << line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(line, "t" + std::to_string(t) + " 第" + std::to_string(next[t]) + "行");
        ++next[t];
      }
      for (int t = 0; t < kThreads; ++t) {
        // Even threads print to one stream and odd ones to the other, so only the log holds the
        // full count for each thread.
        if (logged) {
          EXPECT_EQ(next[t], kLines);
        }
      }
    };
    auto out = lines_of(run.console_out());
    auto err = lines_of(run.console_err());
    EXPECT_EQ(out.size() + err.size(), std::size_t(kThreads * kLines));
    check(out, false);
    check(err, false);
    auto log = lines_of(run.log(prod));
    EXPECT_EQ(log.size(), std::size_t(kThreads * kLines));
    check(log, true);
  }
}

// Standard output and error on one terminal or pipe (2>&1): a line of one
// stream never lands between the text and the line end of the other's.
TEST(LogTee, StreamsSharingOneConsoleNeverSplitALine) {
  testing::TempDir dir;
  // One descriptor serves as both streams, so only the lock in LogTee, which spans both writers,
  // keeps their lines apart.
  int fd = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  LogTeeOptions o;
  o.log_file_dev = dir / "backend.log";
  o.out_fd = fd;
  o.err_fd = fd;
  auto tee = make_log_tee(o);
  console::install(tee.get());
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        console::print_line("t" + std::to_string(t) + " " + std::to_string(i),
                            t % 2 == 0 ? Stream::Out : Stream::Err);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The tee is a local here, so the sink must be cleared before it goes out of scope.
  console::install(nullptr);
  ::close(fd);
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines_of(qvn::testing::read_file(dir / "console"))) {
    int t = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d", &t), 1) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[t])) << line;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(DebugLog, StampsTheLineAndIsSilentInStdinMode) {
  TeeRun run(/*is_prod=*/false);
  run.install();
  set_stdin_mode(false);
  debug_log("Using portable FFmpeg: /x", run.clock_);
  set_stdin_mode(true);
  debug_log("hidden", run.clock_);
  // The mode outlives the test, so it is put back.
  set_stdin_mode(false);
  std::string ts = kTs;
  EXPECT_EQ(run.console_out(), ts + "Using portable FFmpeg: /x\n");
  // Two stamps: debug_log puts one into the text, and the tee adds its own in front.
  EXPECT_EQ(run.log(false), ts + ts + "Using portable FFmpeg: /x\n");
}

TEST(LocalTimestamp, FormatsLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(local_timestamp(0.0), "1970-01-01 00:00:00");
  // The fraction is cut off, not rounded up to :21.
  EXPECT_EQ(local_timestamp(1700000000.999), "2023-11-14 22:13:20");
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // Eight hours ahead of UTC, which moves the date on by a day. The tests call tzset themselves,
  // because local_timestamp does so only once per process.
  EXPECT_EQ(local_timestamp(1700000000.0), "2023-11-15 06:13:20");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace qvn::cli
