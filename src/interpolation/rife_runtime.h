// The RIFE interpolator is trusted only when its folder (named by
// QVN_RIFE_DIR) matches, file for file, the manifest of sizes and SHA-256
// digests that ships beside the backend. Anything else (a link, an extra or
// missing file or folder, one changed byte) counts as no runtime at all.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qvn::interpolation {

inline constexpr const char* RIFE_MANIFEST_NAME = "macos-rife-manifest.json";
inline constexpr const char* RIFE_EXECUTABLE_NAME = "rife-ncnn-vulkan";
inline constexpr const char* RIFE_MODEL_DIR_NAME = "rife-v4.6";
inline constexpr const char* RIFE_DIR_ENV = "QVN_RIFE_DIR";

struct TrustedRifeFile {
  std::string path;      // relative, "/" between components
  json::Json size;       // as the manifest gives it
  json::Json sha256;
};

// In manifest order: a repeated path keeps its first place, its last values.
using TrustedRifeFiles = std::vector<TrustedRifeFile>;

// "darwin-arm64" for the hardware name "arm64", else "darwin-x64".
std::string rife_platform_key(std::string_view machine);
// The hardware name the operating system reports.
std::string machine_name();

// The table a manifest file yields for a machine; empty for a missing,
// unreadable, foreign or malformed manifest. Never throws.
TrustedRifeFiles load_trusted_rife_files(const std::string& manifest_path, std::string_view machine);

// The process's table, read once from the manifest in the executable's own
// folder (links resolved) on first use.
const TrustedRifeFiles& _TRUSTED_RIFE_FILES();
const std::set<std::string>& _TRUSTED_RIFE_OPTIONAL_FILES();
const std::set<std::string>& _TRUSTED_RIFE_DIRECTORIES();

// Whether root matches the table exactly. When executable_fd is given and
// the tree matches, it receives an open (close-on-exec) descriptor of the
// very executable file that was hashed.
bool _matches_trusted_rife_manifest(const std::string& root, const TrustedRifeFiles& files,
                                    int* executable_fd = nullptr);
bool _matches_trusted_rife_manifest(const std::string& root);

// (executable, model folder), absolute, or (nullopt, nullopt) when no
// trusted runtime is available. Prints and throws nothing.
std::pair<std::optional<std::string>, std::optional<std::string>> get_rife_executable();

// A trusted runtime with its checked executable held open, so the file
// that runs is the file that was hashed.
class CheckedRifeRuntime {
 public:
  CheckedRifeRuntime() = default;
  ~CheckedRifeRuntime();
  CheckedRifeRuntime(CheckedRifeRuntime&& other) noexcept;
  CheckedRifeRuntime& operator=(CheckedRifeRuntime&& other) noexcept;
  CheckedRifeRuntime(const CheckedRifeRuntime&) = delete;
  CheckedRifeRuntime& operator=(const CheckedRifeRuntime&) = delete;

  std::string executable;
  std::string model_dir;
  int fd() const { return fd_; }

 private:
  friend std::optional<CheckedRifeRuntime> check_rife_runtime();
  int fd_ = -1;
};

// get_rife_executable, keeping the checked executable open.
std::optional<CheckedRifeRuntime> check_rife_runtime();

}  // namespace qvn::interpolation
