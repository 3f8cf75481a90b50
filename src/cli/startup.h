// The backend's start-up, in its fixed order: packaged-build environment,
// standard-input mode, .env, build kind and application root, log folder,
// banner, log tee and session line, portable FFmpeg folder on PATH; then the
// daemon and self-check fast paths, or the dispatcher.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/dispatcher.h"

namespace qvn::runtime {
class CloudManager;
}

namespace qvn::cli {

struct StartupHooks {
  ActionHandlers handlers = frame_handlers();
  // The "--action vocal_daemon" fast path.
  std::function<void()> vocal_daemon;
  // A development run's application root is two folders above this file
  // (the program's main source file).
  std::string main_source_file;
  // Null: the process's one cloud session.
  runtime::CloudManager* cloud = nullptr;
  int stdin_fd = 0;
};

struct BackendExit {
  int status = 0;
  // True once the dispatcher has returned: end at once, no exit handlers.
  bool immediate = false;
};

// Build kinds. A development build (what scripts/setup.sh makes, CMake
// option QVN_PACKAGED off) takes its application root two folders above
// the main source file and logs plain "backend.log". The packaged build
// (-DQVN_PACKAGED=ON) is the compiled build: it sets the numerical-cache
// variables, takes its root from the executable's folder (that folder's
// parent when it is named "backend") and logs encrypted "backend.dat".
bool compiled_build();

// Runs start-up and the run it leads to; every failure that escapes is
// reported on standard error and gives status 1.
BackendExit run_backend(const std::vector<std::string>& args, const StartupHooks& hooks);

// Ends the process as exit says.
[[noreturn]] void end_process(const BackendExit& exit);

}  // namespace qvn::cli
