// The built qvn-backend as the shell runs it (full build only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "runtime/crypt_logger.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvn::testing::result_of;

// Each test gets its own temporary folder as the working folder, so relative names such as
// "out.mp4" can be looked up there. run() waits for the backend to finish, while start() hands
// back a live process to signal or read.
class BackendBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
  }
  qvn::proc::Result run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    return qvn::testing::run_backend(args, dir_.path(), {}, std::move(input));
  }
  // The same run in the background, for what happens while it runs.
  std::unique_ptr<qvn::testing::BackgroundProcess> start(std::vector<std::string> args,
                                                         qvn::testing::BackgroundOptions options = {}) {
    args.insert(args.begin(), exe_.string());
    options.cwd = dir_.path().string();
    // Assigned after the caller's overrides, so logs land under dir_ whatever the test passed;
    // ClosedStandardErrorNeverReachesTheLogRaw reads them from there.
    options.env_overrides["QVN_LOG_DIR"] = (dir_ / "logs").string();
    return std::make_unique<qvn::testing::BackgroundProcess>(args, options);
  }
  std::vector<std::string> entries() const { return qvn::testing::names_in(dir_.path()); }
  std::vector<std::string> temporaries() const { return qvn::testing::with_prefix(entries(), ".qvn-"); }
  fs::path exe_ = qvn::testing::backend_path();
  qvn::testing::TempDir dir_;
};

TEST_F(BackendBinary, ShellProtocol) {
  const std::string unknown =
      "\n__JSON_START__\n{\"success\": false, \"error\": \"Unknown action: nope\"}\n__JSON_END__\n\n";
  qvn::proc::Result nope = run({"--action", "nope", "--json"});
  EXPECT_EQ(nope.status, 0);
  ASSERT_GT(nope.output.size(), unknown.size());
  EXPECT_EQ(nope.output.substr(nope.output.size() - unknown.size()), unknown);
  EXPECT_NE(nope.output.find("] Warning: No --token provided. Backend will use local .env fallback.\n"),
            std::string::npos);

  qvn::proc::Result refused = run({"--action", "merge", "--json", "--local_provider_stdin"}, "{}");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.output,
            "\n__JSON_START__\n{\"success\": false, \"code\": \"LOCAL_CAPABILITY_MISMATCH\", \"error_code\": "
            "\"LOCAL_CAPABILITY_MISMATCH\", \"error\": \"当前操作不支持本地服务。\"}\n__JSON_END__\n");
  EXPECT_EQ(refused.error, "");

  // Subsystems this build lacks answer with a failure result.
  qvn::proc::Result asr = run({"--action", "asr", "--json"});
  EXPECT_EQ(asr.status, 0);
  EXPECT_NE(asr.output.find("\n__JSON_START__\n{\"success\": false, \"error\": \""), std::string::npos);
  EXPECT_EQ(asr.output.find("Unknown action"), std::string::npos);

  // Each list fails in the parser for its own reason: no arguments, an unknown option, a shortened
  // option name, a value on a plain switch, a fraction where a whole number belongs. No action
  // runs, so there is usage text and status 2.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {}, {"--action", "nope", "--bogus"}, {"--action", "x", "--s", "1"}, {"--action", "x", "--json=1"},
           {"--action", "x", "--batch_size", "5.0"}}) {
    qvn::proc::Result r = run(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.find("__JSON_START__"), std::string::npos);
    EXPECT_NE(r.error.find("usage: "), std::string::npos);
  }
  EXPECT_EQ(run({"--help"}).status, 0);

  qvn::proc::Result check = run({"--self-check"});
  EXPECT_TRUE(check.status == 0 || check.status == 1);
  // The outcome may depend on the machine, so both statuses pass, but the text must agree with the
  // status: 0 goes with an empty missing list, 1 with a failure.
  EXPECT_NE(check.output.find(check.status == 0 ? "\n{\"success\": true, \"missing\": []}\n" : "{\"success\": false"),
            std::string::npos);
}

TEST_F(BackendBinary, TranscodeNeverOverwritesItsSource) {
  fs::copy_file(qvn::testing::video_with_audio(), dir_ / "source.mp4");
  fs::create_symlink("source.mp4", dir_ / "alias.mp4");
  const std::string original = qvn::testing::read_file(dir_ / "source.mp4");
  // Three spellings of one file: a relative path, an absolute path and a symbolic link. Comparing
  // path text would miss each of them, since none equals "source.mp4", so the backend has to
  // recognise the file itself.
  for (const std::string& output : {std::string("./source.mp4"), (dir_ / "source.mp4").string(),
                                    std::string("alias.mp4")}) {
    qvn::proc::Result r =
        run({"--action", "transcode_video", "--input", "source.mp4", "--output", output, "--json"});
    EXPECT_EQ(r.status, 0);
    qvn::json::Json result = result_of(r.output);
    EXPECT_EQ(result["success"], false) << r.output;
    EXPECT_NE(result["error"].get<std::string>().find("is the input file"), std::string::npos) << result;
  }
  EXPECT_EQ(qvn::testing::read_file(dir_ / "source.mp4"), original);
  EXPECT_TRUE(temporaries().empty());
}

// The output path is a link to a file with mode 0600. A plain rename onto the link would replace
// the link, and a fresh file would normally take its mode from the umask.
TEST_F(BackendBinary, ReplacedOutputsKeepTheirModeAndLinks) {
  fs::create_directory(dir_ / "store");
  std::ofstream(dir_ / "store" / "private.mp4") << "old";
  ::chmod((dir_ / "store" / "private.mp4").c_str(), 0600);
  fs::create_symlink("store/private.mp4", dir_ / "linked.mp4");
  qvn::proc::Result r = run({"--action", "transcode_video", "--input", qvn::testing::video_without_audio().string(),
                             "--output", "linked.mp4", "--json"});
  EXPECT_EQ(result_of(r.output), qvn::json::parse(R"({"success": true, "output": "linked.mp4"})")) << r.output;
  EXPECT_TRUE(fs::is_symlink(dir_ / "linked.mp4"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "store" / "private.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The old content was 3 bytes, so a size above 1000 shows that the video reached the link's
  // target.
  EXPECT_GT(st.st_size, 1000);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "store"), fs::directory_iterator()), 1);
}

TEST_F(BackendBinary, MediaNamesAreNeverOptions) {
  run({"--action", "nope"});  // the log folder exists from here on
  // FFmpeg's tools write a report file into the working folder when they read -report as an
  // option, so an unchanged listing shows that the name was treated as a file.
  const std::vector<std::string> before = entries();
  qvn::proc::Result report = run({"--action", "analyze", "--input=-report", "--json"});
  EXPECT_EQ(result_of(report.output)["success"], false) << report.output;
  EXPECT_EQ(entries(), before);

  fs::copy_file(qvn::testing::video_with_audio(), dir_ / "-clip.mp4");
  qvn::proc::Result bare = run({"--action", "analyze", "--input=-clip.mp4", "--json"});
  qvn::proc::Result dotted = run({"--action", "analyze", "--input", "./-clip.mp4", "--json"});
  EXPECT_EQ(result_of(bare.output)["success"], true) << bare.output;
  EXPECT_EQ(result_of(bare.output), result_of(dotted.output));
  EXPECT_EQ(result_of(bare.output)["info"]["video_codec"], "h264");
}

// A transcode that stays running: FFmpeg waits on a pipe that never brings
// data. Returns FFmpeg's pid once it runs and the temporary exists.
class StuckTranscode {
 public:
  explicit StuckTranscode(const fs::path& dir) : fifo_(dir / "input.fifo") {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    // Held open for writing so FFmpeg's open returns and its read waits.
    writer_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  // Only the descriptor is closed; the FIFO stays on disk.
  ~StuckTranscode() { ::close(writer_); }
  std::string input() const { return fifo_.string(); }
  // Returns 0 when the child and its temporary do not both show up before eventually() gives up.
  // Both are awaited because a signal sent before the temporary exists would leave the clean-up
  // untested.
  static pid_t wait_for_ffmpeg(pid_t backend, const fs::path& dir) {
    pid_t ffmpeg = 0;
    bool started = qvn::testing::eventually([&] {
      for (const auto& [pid, name] : qvn::testing::children_of(backend)) {
        if (name == "ffmpeg") ffmpeg = pid;
      }
      bool temp = false;
      for (const auto& e : fs::directory_iterator(dir)) {
        // For backend 812 the prefix is ".qvn-812-"; the closing dash keeps it from matching
        // process 8120, and the pid keeps out leftovers of other runs.
        temp = temp || e.path().filename().string().rfind(".qvn-" + std::to_string(backend) + "-", 0) == 0;
      }
      return ffmpeg > 0 && temp;
    });
    return started ? ffmpeg : 0;
  }

 private:
  fs::path fifo_;
  int writer_ = -1;
};

TEST_F(BackendBinary, KilledRunLeavesNoFfmpegAndItsTemporaryGoesNextTime) {
  StuckTranscode stuck(dir_.path());
  auto backend = start({"--action", "transcode_video", "--input", stuck.input(), "--output", "out.mp4", "--json"});
  pid_t ffmpeg = StuckTranscode::wait_for_ffmpeg(backend->pid(), dir_.path());
  ASSERT_GT(ffmpeg, 0);
  backend->signal(SIGKILL);
  // Death by a signal is reported as the negative signal number, here -9; the handled signals in
  // the next test give an ordinary exit status instead.
  EXPECT_EQ(backend->wait(), -SIGKILL);
  // SIGKILL runs no handler in the backend, so FFmpeg has to end without its parent's help; one
  // second allows for the delay.
  EXPECT_TRUE(qvn::testing::eventually([&] { return !qvn::testing::process_running(ffmpeg); },
                                       std::chrono::seconds(1)));
  ASSERT_EQ(temporaries().size(), 1u);  // a killed run cannot clean up

  qvn::proc::Result next = run({"--action", "transcode_video", "--input", qvn::testing::video_without_audio().string(),
                                "--output", "out.mp4", "--json"});
  EXPECT_EQ(result_of(next.output)["success"], true) << next.output;
  // Empty means that the later run removed the killed run's leftover as well as its own temporary.
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::exists(dir_ / "out.mp4"));
}

TEST_F(BackendBinary, StopSignalsEndTheRunCleanly) {
  // The statuses follow the shell convention of 128 plus the signal number: SIGTERM is 15 and
  // gives 143, SIGINT 2 gives 130, SIGHUP 1 gives 129.
  const std::pair<int, int> cases[] = {{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}};
  for (auto [sig, status] : cases) {
    StuckTranscode stuck(dir_.path());
    std::ofstream(dir_ / "out.mp4") << "previous";
    auto backend = start({"--action", "transcode_video", "--input", stuck.input(), "--output", "out.mp4", "--json"});
    pid_t ffmpeg = StuckTranscode::wait_for_ffmpeg(backend->pid(), dir_.path());
    ASSERT_GT(ffmpeg, 0);
    backend->signal(sig);  // the backend alone, not its group
    std::string out = backend->read_all();
    EXPECT_EQ(backend->wait(), status);
    // Checked once without polling: FFmpeg must already be gone when the backend exits.
    EXPECT_FALSE(qvn::testing::process_running(ffmpeg));
    EXPECT_TRUE(temporaries().empty()) << sig;
    EXPECT_EQ(qvn::testing::read_file(dir_ / "out.mp4"), "previous");
    EXPECT_EQ(out.find("__JSON_START__"), std::string::npos);
    // The next round makes a FIFO of the same name, and mkfifo fails if the path still exists.
    fs::remove(dir_ / "input.fifo");
  }
}

TEST_F(BackendBinary, SlowNonBlockingReaderGetsTheWholeEnvelope) {
  const std::string action(100000, 'q');  // an envelope larger than a pipe holds
  qvn::testing::BackgroundOptions options;
  // With a non-blocking descriptor a full pipe makes write fail with EAGAIN instead of waiting, so
  // the backend must retry or lose the rest of the envelope.
  options.nonblocking_stdout = true;
  auto backend = start({"--action", action, "--json"}, options);
  std::string out = backend->read_all(4096, std::chrono::milliseconds(2));
  EXPECT_EQ(backend->wait(), 0);
  const std::string envelope =
      "\n__JSON_START__\n{\"success\": false, \"error\": \"Unknown action: " + action + "\"}\n__JSON_END__\n\n";
  ASSERT_GE(out.size(), envelope.size());
  EXPECT_EQ(out.substr(out.size() - envelope.size()), envelope);
}

// The .env of the working folder, with a value of 32,000 "${" and one "}",
// is read at startup: its expansion names the log folder.
TEST_F(BackendBinary, DotenvExpansionPicksTheLogFolder) {
  std::string many_opens;
  for (int i = 0; i < 32000; ++i) many_opens += "${";
  dir_.write(".env", "QVN_E2E_NOISE=" + many_opens + "}\nQVN_LOG_DIR=${QVN_E2E_BASE}/from-dotenv\n");
  qvn::proc::Options options;
  options.cwd = dir_.path().string();
  // QVN_LOG_DIR is left out, so the folder has to come from .env, and QVN_E2E_BASE supplies the
  // value that its line expands.
  options.env = std::map<std::string, std::string>{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""},
                                                   {"HOME", dir_.path().string()},
                                                   {"QVN_E2E_BASE", dir_.path().string()},
                                                   // the packaged build logs only with its key
                                                   {qvn::runtime::LOG_KEY_ENV, "TEST_KEY_0123456789_ABCDEFGHIJKL"}};
  options.output = qvn::proc::Output::Separate;
  options.timeout = std::chrono::seconds(20);
  qvn::proc::Result r = qvn::proc::run({exe_.string(), "--action", "nope", "--json"}, options);
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(result_of(r.output)["error"], "Unknown action: nope");
  // is_empty throws when the folder does not exist, so a missing folder fails the test too.
  EXPECT_FALSE(fs::is_empty(dir_ / "from-dotenv")) << r.output;
}

TEST_F(BackendBinary, ClosedStandardErrorNeverReachesTheLogRaw) {
  qvn::testing::BackgroundOptions options;
  // With descriptor 2 closed, the next file the backend opens can receive that number. If that
  // were the log, text meant for standard error would land in it unstamped or, in the packaged
  // build, unencrypted.
  options.close_stderr = true;
  options.env_overrides[qvn::runtime::LOG_KEY_ENV] = "TEST_KEY_0123456789_ABCDEFGHIJKL";
  // A usage error: its text goes to standard error.
  auto backend = start({"--action", "x", "--bogus"}, options);
  backend->read_all();
  EXPECT_EQ(backend->wait(), 2);
#if QVN_PACKAGED
  std::ifstream log(dir_ / "logs" / "backend.dat");
  auto key = qvn::runtime::parse_log_key("TEST_KEY_0123456789_ABCDEFGHIJKL");
  int lines = 0;
  bool usage = false;
  for (std::string line; std::getline(log, line); ++lines) {
    std::string plain = qvn::runtime::decrypt_log(line, *key);
    // Each line must decrypt to text that starts with the "[" of a timestamp; a raw line would
    // not.
    EXPECT_NE(plain.rfind("[", 0), std::string::npos) << line;
    usage = usage || plain.find("usage: ") != std::string::npos;
  }
  EXPECT_GT(lines, 0);
  EXPECT_TRUE(usage);
#else
  std::string log = qvn::testing::read_file(dir_ / "logs" / "backend.log");
  auto first = log.find("usage: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("usage: ", first + 1), std::string::npos) << log;  // logged once, stamped
  EXPECT_EQ(log.substr(first - 2, 2), "] ");
  EXPECT_EQ(log.rfind("[", 0), 0u);
#endif
}

}  // namespace
