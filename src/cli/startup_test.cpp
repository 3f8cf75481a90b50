/*
 * Exercises start-up as a whole by forking a child for each run and comparing its exit status,
 * both output streams, the unread standard input and the log file. The fixture gives each test a
 * temporary folder that serves as working directory, application root and, by default, parent of
 * the log folder. Tests change hooks or environment through a callback that runs in the child
 * only, so one run cannot disturb the next except through files in that folder. Several runs in
 * one test share the same log file.
 */
#include "cli/startup.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "runtime/check_requirements.h"
#include "runtime/cloud_manager.h"
#include "testing/temp_dir.h"

namespace qvn::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The status stays -1 when the child did not exit normally, for example after a signal.
struct Process {
  int status = -1;
  std::string out, err, stdin_left;
};

// Stops at end of file and also at an error, so an empty non-blocking pipe ends the loop instead
// of hanging it.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs start-up in a child process of its own, with real descriptors 0, 1
// and 2, as the shell would start the backend.
class StartupTest : public ::testing::Test {
 protected:
  // The pipes are made before the fork so that both sides hold them, and the child puts its ends
  // on 0, 1 and 2 before start-up runs. The parent reads until end of file and only then collects
  // the status. An empty log_dir means the fixture's own folder.
  Process run(const std::vector<std::string>& args, const std::function<void(StartupHooks&)>& adjust = {},
              const std::string& stdin_data = "", const std::string& log_dir = "") {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    // Written before any reader exists, so the data must fit into the pipe's buffer. Closing the
    // write end before the fork lets the child see end of file after these bytes.
    EXPECT_EQ(::write(in[1], stdin_data.data(), stdin_data.size()), static_cast<ssize_t>(stdin_data.size()));
    ::close(in[1]);
    pid_t pid = ::fork();
    // The child leaves through _exit on every path here, so it neither returns into the test
    // runner nor runs the parent's exit handlers.
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      ::setenv("QVN_LOG_DIR", log_dir.empty() ? logs().c_str() : log_dir.c_str(), 1);
      // Start-up loads ".env" relative to the working directory, so the move keeps a developer's
      // own file out of the run. Status 99 sets a failed move apart from the statuses the tests
      // expect.
      if (::chdir(root_.path().c_str()) != 0) ::_exit(99);
      // The address is on the local machine, so a run does not talk to the real service.
      runtime::CloudManager cloud("http://127.0.0.1:1");
      StartupHooks hooks;
      hooks.main_source_file = (root_ / "src" / "main.cpp").string();
      hooks.cloud = &cloud;
      // Comes after the defaults, so a test can replace any of them, and in the child, so setenv,
      // unsetenv and umask calls leave the parent untouched.
      if (adjust) adjust(hooks);
      BackendExit exit = run_backend(args, hooks);
      ::_exit(exit.status);
    }
    ::close(out[1]);
    ::close(err[1]);
    Process p;
    // End of file comes only when every write end is closed, which is why the parent closed its
    // own copies first.
    p.out = drain(out[0]);
    p.err = drain(err[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    p.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    ::fcntl(in[0], F_SETFL, O_NONBLOCK);
    // The parent kept a read end of the same pipe, so bytes the child did not consume are still
    // there. This is how tests prove that standard input was left alone.
    p.stdin_left = drain(in[0]);
    ::close(in[0]);
    ::close(out[0]);
    ::close(err[0]);
    return p;
  }

  fs::path logs() const { return root_ / "logs"; }
  // A log file that does not exist gives an empty string, not an error.
  std::string log_text() const {
    std::ifstream f(logs() / "backend.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Blank lines inside the text are kept, but a final newline adds no empty entry: "a\n\nb\n"
  // gives three.
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::stringstream ss(s);
    for (std::string line; std::getline(ss, line);) v.push_back(line);
    return v;
  }

  testing::TempDir root_;
};

// The stamp is 22 characters long: two brackets, 19 for date and time, and one blank. The
// substr(22) below relies on that.
const std::string kTs = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";

TEST_F(StartupTest, NormalRunPrintsTheStartLinesThenTheEnvelope) {
  const std::string root = root_.path().string();
  // An unknown action is an ordinary result: the error travels in the envelope and the status
  // stays 0.
  Process p = run({"--action", "nope", "--json"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  const std::string envelope = "\n__JSON_START__\n{\"success\": false, \"error\": \"Unknown action: nope\"}\n__JSON_END__\n\n";
  ASSERT_GE(p.out.size(), envelope.size());
  EXPECT_EQ(p.out.substr(p.out.size() - envelope.size()), envelope);
  // What precedes the envelope must be exactly four lines: banner, session line, FFmpeg warning
  // and token warning. The first two carry no stamp on the console.
  std::vector<std::string> l = lines(p.out.substr(0, p.out.size() - envelope.size()));
  ASSERT_EQ(l.size(), 4u) << p.out;
  EXPECT_EQ(l[0], "DEBUG: Quorvane Starting. IS_PROD=False, APP_ROOT=" + root);
  EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(\[LOG_SESSION_START\] pid=\d+ prod=False app_root=)" + root)))
      << l[1];
  EXPECT_EQ(l[2].substr(22), "Warning: Portable FFmpeg not found at " + root + "/backend/ffmpeg/bin. Relying on system PATH.");
  EXPECT_TRUE(std::regex_match(l[3], std::regex(kTs + "Warning: No --token provided. Backend will use local .env fallback.")));

  // The log starts at the session line: the banner reaches the console only.
  std::vector<std::string> logged = lines(log_text());
  ASSERT_GE(logged.size(), 5u) << log_text();
  EXPECT_TRUE(std::regex_match(logged[0], std::regex(kTs + R"(\[LOG_SESSION_START\] pid=\d+ .*)"))) << logged[0];
  EXPECT_EQ(log_text().find("DEBUG: Quorvane Starting"), std::string::npos);
  // The envelope begins with a newline, so in the log its stamp stands alone on a line and the
  // start marker follows unstamped.
  EXPECT_NE(log_text().find("] \n__JSON_START__\n"), std::string::npos);
}

TEST_F(StartupTest, PortableFfmpegFolderGoesFirstOnPath) {
  // Any kind of entry named "ffmpeg" counts, a folder too.
  fs::path bin = root_ / "backend" / "ffmpeg" / "bin";
  fs::create_directories(bin / "ffmpeg");
  // Read in the parent; the child inherits the same value, so the expected result is the portable
  // folder, a colon and this text.
  const std::string before = std::getenv("PATH");
  Process p = run({"--action", "analyze", "--json"}, [](StartupHooks& hooks) {
    hooks.handlers.analyze = [](ActionRun&) {
      Json r = Json::object();
      // The handler runs after start-up has changed the environment, so it returns the search path
      // that an action would see.
      r["path"] = std::getenv("PATH");
      return r;
    };
  });
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out.find("] Using portable FFmpeg: " + bin.string() + "\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("{\"path\": \"" + bin.string() + ":" + before + "\"}"), std::string::npos) << p.out;
}

TEST_F(StartupTest, PortableFolderWithoutPathIsTheWholeSearchPath) {
  fs::path bin = root_ / "backend" / "ffmpeg" / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "ffmpeg") << "";
  // PATH is removed in the child before start-up. The handler can still read it, because start-up
  // sets it to the portable folder; a stray colon would show up in the comparison.
  Process p = run({"--action", "analyze", "--json"}, [](StartupHooks& hooks) {
    ::unsetenv("PATH");
    hooks.handlers.analyze = [](ActionRun&) {
      Json r = Json::object();
      r["path"] = std::getenv("PATH");
      return r;
    };
  });
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("] Using portable FFmpeg: " + bin.string() + "\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("{\"path\": \"" + bin.string() + "\"}"), std::string::npos) << p.out;
}

TEST_F(StartupTest, StandardInputModeCarriesProtocolLinesOnly) {
  const std::string envelope_in = R"({"schema_version": 1, "stage": "llm", "provider": {}})";
  // The action is refused before the provider data is read, so the whole input must still be in
  // the pipe afterwards. Banner, session line and warnings are absent, and the envelope ends with
  // one newline fewer than in a normal run.
  Process p = run({"--action", "merge", "--local_provider_stdin", "--token", "SECRET-tok", "--json"}, {}, envelope_in);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out,
            "\n__JSON_START__\n{\"success\": false, \"code\": \"LOCAL_CAPABILITY_MISMATCH\", \"error_code\": "
            "\"LOCAL_CAPABILITY_MISMATCH\", \"error\": \"当前操作不支持本地服务。\"}\n__JSON_END__\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.stdin_left, envelope_in);
  // The log folder is made in this mode too, but no log file is opened in it.
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_TRUE(fs::is_empty(logs()));

  // Usage errors and help reach nobody; the status is all the shell sees.
  Process usage = run({"--action", "asr", "--local_provider_stdin", "--batch_size", "x"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out + usage.err, "");
  Process help = run({"--local_provider_stdin", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out + help.err, "");
}

TEST_F(StartupTest, UsageErrorsExitTwoWithoutAResult) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--input", "a.mp4", "--json"},
      {"--action", "nope", "--bogus"},
      {"--act", "nope", "--s", "1"},
      {"--action", "nope", "--json=yes"},
      {"--action", "nope", "--batch_size", "5.0"},
      {"--self-check", "--json"},
  };
  for (const auto& args : cases) {
    Process p = run(args);
    // The arguments are rejected before the token warning and before any envelope, so a caller has
    // to go by the status and standard error.
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out.find("__JSON_START__"), std::string::npos);
    EXPECT_EQ(p.out.find("Warning: No --token"), std::string::npos);
    EXPECT_NE(p.err.find("usage: qvn-backend"), std::string::npos);
    EXPECT_NE(p.err.find("qvn-backend: error: "), std::string::npos);
  }
  // The reason is a log line of its own, stamped like every message.
  const std::string logged = log_text();
  // The leading newline ties the stamp to the start of a line. All runs above added to this one
  // log, so the batch size case is found although another run followed it.
  EXPECT_TRUE(std::regex_search(logged, std::regex("\n" + kTs + "qvn-backend: error: argument --batch_size: ")))
      << logged;
  EXPECT_TRUE(std::regex_search(logged, std::regex(kTs + "usage: qvn-backend ")));
  Process help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find(help_text()), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(StartupTest, SelfCheckFastPath) {
  Process p = run({"--self-check"});
  // The parent runs the same probes, so the test holds on a machine with missing components as
  // well as on a complete one.
  std::vector<std::string> missing = runtime::missing_components(runtime::default_probes());
  EXPECT_EQ(p.status, missing.empty() ? 0 : 1);
  std::vector<std::string> l = lines(p.out);
  // Banner, session line and FFmpeg message come first, which leaves the report at index 3.
  ASSERT_EQ(l.size(), 4u) << p.out;
  EXPECT_EQ(l[3], json::dumps(runtime::self_check_report(missing)));
  EXPECT_NE(log_text().find("] {\"success\": "), std::string::npos);
}

TEST_F(StartupTest, DaemonFastPathOnlyForTheExactArguments) {
  auto daemon = [](StartupHooks& hooks) {
    hooks.vocal_daemon = [] {
      char buf[64];
      // Standard input must arrive unread: the four bytes of "req\n" make the line "daemon read
      // 4".
      ssize_t n = ::read(0, buf, sizeof buf);
      console::print_line("daemon read " + std::to_string(n));
    };
  };
  Process p = run({"--action", "vocal_daemon"}, daemon, "req\n");
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out.find("daemon read 4\n"), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find("No --token"), std::string::npos);

  // The extra argument leads to the dispatcher, which does not know the action and does not touch
  // the input.
  Process other = run({"--action", "vocal_daemon", "--json"}, daemon, "req\n");
  EXPECT_EQ(other.status, 0);
  EXPECT_NE(other.out.find("\"Unknown action: vocal_daemon\""), std::string::npos);
  EXPECT_EQ(other.stdin_left, "req\n");

  // The "=" form is a single argument, so the test for exactly two fails, although the parser
  // would read the same action from it.
  Process joined = run({"--action=vocal_daemon"}, daemon);
  EXPECT_EQ(joined.out.find("daemon read"), std::string::npos);
}

// The log file of this build kind, and a key for the packaged build's.
const char* const kLogName = QVN_PACKAGED ? "backend.dat" : "backend.log";
// Set for both build kinds, since only a packaged build asks for the key. The unused parameter
// lets the function serve directly as the callback.
void with_log_key(StartupHooks&) { ::setenv("QVN_LOG_KEY", "TEST_KEY_0123456789_ABCDEFGHIJKL", 1); }

TEST_F(StartupTest, LogsAreTheUsersAlone) {
  fs::path log_dir = root_ / "private" / "logs";
  // With a mask of 022, default modes would come out as 0755 and 0644, so 0700 and 0600 can only
  // come from start-up itself. Neither level of the folder exists beforehand, so both have to be
  // made with the narrow mode.
  Process p = run({"--action", "nope"}, [](StartupHooks& hooks) {
    ::umask(022);
    with_log_key(hooks);
  }, "", log_dir.string());
  EXPECT_EQ(p.status, 0);
  for (const fs::path& folder : {log_dir.parent_path(), log_dir}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(fs::status(log_dir / kLogName).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StartupTest, FullLogDiskNamesTheLogFile) {
  fs::create_directories(logs());
  // Writes to /dev/full fail with "No space left on device". The link takes the log's name in
  // advance, so opening the log succeeds and the first write that reaches the device fails.
  fs::create_symlink("/dev/full", logs() / kLogName);
  Process p = run({"--action", "nope", "--json"}, with_log_key);
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("log file " + (logs() / kLogName).string() + ": No space left on device"),
            std::string::npos)
      << p.err;
  // The tee sits behind console output, so a log error could pass for a console error; the message
  // must name the file instead.
  EXPECT_EQ(p.err.find("console write"), std::string::npos) << p.err;
}

TEST_F(StartupTest, EscapingFailuresExitOne) {
  // No log folder can be made under a file: start-up fails before the banner.
  fs::path file = root_ / "not-a-folder";
  std::ofstream(file) << "x";
  // Making the folder throws because a parent is a regular file. The banner comes later, so
  // standard output stays empty and only the failure report appears.
  Process p = run({"--action", "nope"}, {}, "", (file / "logs").string());
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err, "");

  // Only ordinary errors become results; anything else ends the run.
  Process odd = run({"--action", "asr", "--json"}, [](StartupHooks& hooks) {
    // An int does not derive from std::exception, so no envelope is built and the run ends with
    // status 1.
    hooks.handlers.asr = [](ActionRun&) -> Json { throw 42; };
  });
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.out.find("__JSON_START__"), std::string::npos);

  Process token = run({"--action", "nope", "--token", "SECRET-tok-9", "--json"});
  EXPECT_EQ(token.status, 0);
  // The token is looked for in both streams and the log together, so an echo in any of them fails
  // the test.
  EXPECT_EQ((token.out + token.err + log_text()).find("SECRET-tok-9"), std::string::npos);
}

}  // namespace
}  // namespace qvn::cli
