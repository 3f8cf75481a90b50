/*
 * Brings the process from raw arguments to an exit status, preparing the environment, logging and
 * search path before any action runs. One function does the steps in sequence and fills a set of
 * start-up values, which the dispatcher then receives together with the caller's hooks. The daemon
 * and the self-check leave before the cloud session and the media tools are looked up. Exceptions
 * from any step are caught in one outer function and turned into status 1. The result also says
 * whether the process must end without running exit handlers.
 */
#include "cli/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "base/console.h"
#include "base/dotenv.h"
#include "base/paths.h"
#include "base/process.h"
#include "cli/debug_log.h"
#include "cli/failure_text.h"
#include "cli/log_tee.h"
#include "runtime/check_requirements.h"
#include "runtime/cloud_manager.h"
#include "runtime/crypt_logger.h"
#include "runtime/ffmpeg_utils.h"
#include "runtime/runtime_paths.h"

namespace qvn::cli {

namespace {

namespace fs = std::filesystem;

const char* py_bool(bool v) { return v ? "True" : "False"; }

void prepare_packaged_environment() {
  ::setenv("NUMBA_DISABLE_JIT", "1", 1);
  // Present but empty still counts: the folder is then relative.
  const char* local_app_data = std::getenv("LOCALAPPDATA");
  fs::path base = local_app_data ? fs::path(local_app_data) : paths::home_dir();
  fs::path temp_cache = base / "Quorvane" / "numba_cache";
  fs::create_directories(temp_cache);
  ::setenv("NUMBA_CACHE_DIR", temp_cache.c_str(), 1);
}

// Only A to Z change; bytes of non-ASCII names stay as they are, and the locale plays no part.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Packaged, /opt/q/Backend/app gives /opt/q, because the folder name is compared in lower case,
// while /opt/q/app gives /opt/q. In development, /r/src/main.cpp gives /r.
fs::path application_root(bool is_prod, const std::string& main_source_file) {
  if (is_prod) {
    fs::path exe_dir = paths::executable_dir();
    if (lower_ascii(exe_dir.filename().string()) == "backend") return exe_dir.parent_path();
    return exe_dir;
  }
  return fs::path(main_source_file).parent_path().parent_path();
}

void put_portable_ffmpeg_on_path(const fs::path& app_root) {
  fs::path ffmpeg_bin = app_root / "backend" / "ffmpeg" / "bin";
  struct stat st;
  // Existence only: a folder or a non-executable file named "ffmpeg" counts.
  if (::stat((ffmpeg_bin / "ffmpeg").c_str(), &st) == 0) {
    const char* path = std::getenv("PATH");
    std::string value = ffmpeg_bin.string();
    // Without a PATH the portable folder alone is the search path.
    if (path) value += std::string(":") + path;
    ::setenv("PATH", value.c_str(), 1);
    debug_log("Using portable FFmpeg: " + ffmpeg_bin.string());
  } else {
    debug_log("Warning: Portable FFmpeg not found at " + ffmpeg_bin.string() + ". Relying on system PATH.");
  }
}

// Called from the catch blocks of run_backend, so a second exception must not leave here, or
// status 1 would never be returned.
void report_failure(const std::string& trace) {
  try {
    console::print_line(trace, console::Stream::Err);
    console::flush(console::Stream::Err);
  } catch (...) {
    // Standard error itself failed: the status is all that is left.
  }
}

BackendExit start(const std::vector<std::string>& args, const StartupHooks& hooks) {
  proc::ignore_sigpipe();
  const bool compiled = compiled_build();
  if (runtime::is_packaged(compiled)) prepare_packaged_environment();

  StartupValues startup;
  // Scans the raw arguments because the mode must be known before the first line is printed, long
  // before the dispatcher gets the arguments. Only the full spelling matches.
  startup.local_provider_stdin_requested =
      std::find(args.begin(), args.end(), "--local_provider_stdin") != args.end();
  set_stdin_mode(startup.local_provider_stdin_requested);

  dotenv::load(".env");
  // Standard streams carry bytes: UTF-8 text passes through unchanged.

  startup.is_prod = runtime::is_packaged(compiled);
  startup.app_root = application_root(startup.is_prod, hooks.main_source_file);

  fs::path log_dir = runtime::runtime_directory("logs");
  // Logs are the user's own: folders made here are 0700, the files 0600.
  paths::create_directories(log_dir, 0700);
  const int pid = static_cast<int>(::getpid());

  // Printed before the tee is installed, so it reaches the console but not the log. With the
  // provider option, standard output is kept for protocol lines and the banner is left out.
  if (!startup.local_provider_stdin_requested) {
    console::print_line(fmt::format("DEBUG: Quorvane Starting. IS_PROD={}, APP_ROOT={}", py_bool(startup.is_prod),
                                    startup.app_root.string()));
    console::flush();
  }

  LogTeeOptions tee;
  tee.is_prod = startup.is_prod;
  tee.protocol_only = startup.local_provider_stdin_requested;
  tee.log_file_prod = log_dir / "backend.dat";
  tee.log_file_dev = log_dir / "backend.log";
  if (startup.is_prod) tee.key = runtime::log_key_from_environment();
  install_log_tee(tee);

  console::print_line(fmt::format("[LOG_SESSION_START] pid={} prod={} app_root={}", pid, py_bool(startup.is_prod),
                                  startup.app_root.string()));
  console::flush();

  put_portable_ffmpeg_on_path(startup.app_root);

  // Both arguments must match exactly and stand alone; one more, such as "--json", sends the run
  // to the dispatcher. An empty hook throws, which run_backend reports with status 1.
  if (args.size() == 2 && args[0] == "--action" && args[1] == "vocal_daemon") {
    if (!hooks.vocal_daemon) throw std::runtime_error("vocal separation daemon is not available in this build");
    hooks.vocal_daemon();
    return {0, false};
  }
  // The check's own result becomes the exit status. Together with other arguments the option is
  // not caught here and reaches the parser, which does not know it.
  if (args.size() == 1 && args[0] == "--self-check") {
    return {runtime::check_environment([](const std::string& line) { console::print_line(line); }), false};
  }

  // The shared session is asked for only when the caller supplied none, which lets a test put its
  // own in place.
  runtime::CloudManager& cloud = hooks.cloud ? *hooks.cloud : runtime::cloud_manager();
  startup.ffmpeg_exe = runtime::get_ffmpeg_exe();
  startup.ffprobe_exe = runtime::get_ffprobe_exe();

  DispatchContext context{hooks.handlers, startup, cloud, hooks.stdin_fd};
  int status = run_main(args, context);
  // Every path out of the dispatcher has flushed what it printed.
  return {status, true};
}

}  // namespace

bool compiled_build() { return QVN_PACKAGED != 0; }

BackendExit run_backend(const std::vector<std::string>& args, const StartupHooks& hooks) {
  try {
    return start(args, hooks);
  } catch (const std::exception& e) {
    // Standard exceptions come with a trace; other thrown values, such as an int, have no text to
    // show and get a fixed message. Both end in the same status.
    report_failure(failure_trace(e));
  } catch (...) {
    report_failure("unknown failure");
  }
  return {1, false};
}

void end_process(const BackendExit& exit) {
  // _exit skips exit handlers, static destructors and the flushing of stdio buffers, so output
  // still buffered would be lost. That is why only a returned dispatcher sets the flag.
  if (exit.immediate) ::_exit(exit.status);
  std::exit(exit.status);
}

}  // namespace qvn::cli
