// What an action handler sees of one backend run, and the handler type
// every subsystem's action entry has.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <string>

#include "base/json.h"
#include "cli/options.h"

namespace qvn::local_providers {
class LocalProviderConfig;
}

namespace qvn::cli {

// Fixed by start-up before dispatch; only read afterwards.
struct StartupValues {
  bool is_prod = false;
  std::filesystem::path app_root;
  bool local_provider_stdin_requested = false;
  std::string ffmpeg_exe = "ffmpeg";
  std::string ffprobe_exe = "ffprobe";
};

// The local provider client a handler opened for this run. The dispatcher
// closes it exactly once, after the action and before anything is printed.
// (Seam: the local provider client type implements or wraps this.)
class LocalProviderClient {
 public:
  virtual ~LocalProviderClient() = default;
  virtual void close() = 0;
};

struct ActionRun {
  const CliOptions& args;
  const StartupValues& startup;
  // The validated envelope; null in cloud mode.
  const local_providers::LocalProviderConfig* local_config = nullptr;
  std::unique_ptr<LocalProviderClient> local_provider;
};

// Returns the result object (or a recognition array); a JSON null means no
// result. Failures the handler does not turn into results itself are thrown.
using ActionHandler = std::function<json::Json(ActionRun&)>;

// What the default entry of a subsystem missing from this build throws.
[[noreturn]] void subsystem_unavailable(std::string_view subsystem);

}  // namespace qvn::cli
