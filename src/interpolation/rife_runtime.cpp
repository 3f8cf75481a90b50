/*
 * Decides whether the configured interpolator folder may be used, by comparing it with a manifest
 * that is loaded once per process. A check reads the folder setting, makes sure the executable and
 * model folder exist, walks the tree to compare names, and then opens and hashes the listed files.
 * The descriptor of the hashed executable travels out through CheckedRifeRuntime, which owns and
 * closes it. Failures along the way, exceptions included, end as an empty table, false or nullopt,
 * so callers see a plain absence of a runtime.
 */
#include "interpolation/rife_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "runtime/file_transfer.h"

namespace qvn::interpolation {

std::string rife_platform_key(std::string_view machine) {
  // Anything but "arm64" maps to x64, including "aarch64" and the empty name that machine_name
  // returns when uname fails.
  return std::string("darwin-") + (machine == "arm64" ? "arm64" : "x64");
}

std::string machine_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.machine;
}

TrustedRifeFiles load_trusted_rife_files(const std::string& manifest_path, std::string_view machine) {
  try {
    json::Json doc = json::parse(files::read_text(manifest_path));
    if (!doc.is_object()) return {};
    auto platform = doc.find("platform");
    if (platform == doc.end() || !platform->is_string() || *platform != rife_platform_key(machine)) return {};
    // `at` throws when a key is absent, here and for the entry fields below; the handler at the
    // end turns that into an empty table.
    const json::Json& entries = doc.at("files");
    if (!entries.is_array()) return {};
    TrustedRifeFiles table;
    // Maps a path to its index in the table, so a repeated path overwrites the values at its first
    // index instead of adding a second row. Paths b, a, b give two rows, b with the values of the
    // third entry and then a.
    std::map<std::string, std::size_t> position;
    for (const json::Json& entry : entries) {
      if (!entry.is_object()) return {};
      const json::Json& path = entry.at("path");
      json::Json size = entry.at("size");
      json::Json sha256 = entry.at("sha256");
      // A path that is no text never names a file of the tree: the table
      // could never be satisfied, so it is as good as none.
      if (!path.is_string()) return {};
      const std::string key = path.get<std::string>();
      if (auto it = position.find(key); it != position.end()) {
        table[it->second].size = std::move(size);
        table[it->second].sha256 = std::move(sha256);
      } else {
        position.emplace(key, table.size());
        table.push_back({key, std::move(size), std::move(sha256)});
      }
    }
    return table;
  } catch (...) {
    return {};
  }
}

const TrustedRifeFiles& _TRUSTED_RIFE_FILES() {
  // The static is initialised once, even with several threads, and a failed load is remembered as
  // well: a manifest that appears or changes later has no effect until the process restarts.
  static const TrustedRifeFiles table = [] {
    try {
      std::string dir = paths::realpath(paths::executable_dir().string());
      return load_trusted_rife_files(paths::join(dir, RIFE_MANIFEST_NAME), machine_name());
    } catch (...) {
      return TrustedRifeFiles{};
    }
  }();
  return table;
}

const std::set<std::string>& _TRUSTED_RIFE_OPTIONAL_FILES() {
  // These are whole relative paths, so a LICENSE inside the model folder is not covered. The files
  // may be absent, and their contents are not compared.
  static const std::set<std::string> names = {".qvn-ready.json", "LICENSE"};
  return names;
}

const std::set<std::string>& _TRUSTED_RIFE_DIRECTORIES() {
  static const std::set<std::string> names = {RIFE_MODEL_DIR_NAME};
  return names;
}

namespace {

struct Tree {
  std::set<std::string> folders;
  std::set<std::string> files;
};

// Lists the tree without following links; false at the first link or
// operating-system error. A folder that cannot be listed adds nothing.
bool walk(const std::string& root, const std::string& relative, Tree& tree) {
  const std::string dir_path = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return true;
  std::vector<std::string> sub_folders;
  bool ok = true;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Paths are built relative to the root with "/" between components, the form the manifest
    // uses, so the sets can be compared directly.
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    // lstat describes the link itself where stat would describe its target, so a link is noticed
    // even when it points to an identical file or to nothing.
    if (::lstat((root + "/" + rel).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      tree.folders.insert(rel);
      sub_folders.push_back(rel);
    } else {
      // Pipes, sockets and devices are recorded here too; a listed one is turned away later by the
      // regular-file test on its open descriptor.
      tree.files.insert(rel);
    }
  }
  ::closedir(dir);
  if (!ok) return false;
  // Subfolders are visited after this folder's handle is closed, so the depth of the tree does not
  // add to the number of open handles.
  for (const std::string& sub : sub_folders) {
    if (!walk(root, sub, tree)) return false;
  }
  return true;
}

// Python's == between a file size and the manifest's value.
bool size_matches(const json::Json& expected, std::int64_t actual) {
  if (expected.is_number_integer()) return expected.get<std::int64_t>() == actual;
  if (expected.is_number_unsigned()) return expected.get<std::uint64_t>() == static_cast<std::uint64_t>(actual);
  // A manifest size of 3.0 equals a file of 3 bytes, and true equals a file of 1 byte. Other
  // types, such as the string "3", fall through to false.
  if (expected.is_number_float()) return expected.get<double>() == static_cast<double>(actual);
  if (expected.is_boolean()) return (expected.get<bool>() ? 1 : 0) == actual;
  return false;
}

}  // namespace

bool _matches_trusted_rife_manifest(const std::string& root, const TrustedRifeFiles& table, int* executable_fd) {
  // Without this test an empty table would leave no listed file to hash and could accept a tree
  // unread.
  if (table.empty()) return false;
  Tree tree;
  if (!walk(root, "", tree)) return false;
  // Set equality refuses a missing folder as well as an extra one, even when the extra one is
  // empty.
  if (tree.folders != _TRUSTED_RIFE_DIRECTORIES()) return false;
  std::set<std::string> listed;
  // Names are compared in both directions before anything is hashed: listed files must exist, and
  // existing files must be listed or optional.
  for (const TrustedRifeFile& f : table) {
    listed.insert(f.path);
    if (!tree.files.count(f.path)) return false;
  }
  for (const std::string& f : tree.files) {
    if (!listed.count(f) && !_TRUSTED_RIFE_OPTIONAL_FILES().count(f)) return false;
  }
  // Holds the executable's descriptor while the remaining files are checked. Until it is handed
  // over at the end, each failing exit has to close it.
  int kept_fd = -1;
  for (const TrustedRifeFile& f : table) {
    const std::string path = root + "/" + f.path;
    // O_NOFOLLOW: a file swapped for a link since the walk is refused.
    // O_NONBLOCK: a named pipe or device in its place opens at once and is
    // refused below, before a byte is read (regular files ignore the flag).
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (kept_fd >= 0) ::close(kept_fd);
      return false;
    }
    bool ok = false;
    try {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_matches(f.size, st.st_size)) {
        // Hashing reads through the descriptor that fstat examined, not through the path again.
        // The digest text is compared exactly, so upper-case hex digits do not match.
        ok = f.sha256.is_string() && runtime::sha256_fd(fd, path) == f.sha256.get<std::string>();
      }
    } catch (...) {
      ok = false;
    }
    // The last condition keeps a repeated executable row in a hand-built table from overwriting,
    // and so leaking, the first descriptor.
    if (ok && executable_fd != nullptr && f.path == RIFE_EXECUTABLE_NAME && kept_fd < 0) {
      kept_fd = fd;
    } else {
      ::close(fd);
    }
    if (!ok) {
      if (kept_fd >= 0) ::close(kept_fd);
      return false;
    }
  }
  if (executable_fd != nullptr) {
    *executable_fd = kept_fd;
  } else if (kept_fd >= 0) {
    ::close(kept_fd);
  }
  return true;
}

bool _matches_trusted_rife_manifest(const std::string& root) {
  return _matches_trusted_rife_manifest(root, _TRUSTED_RIFE_FILES());
}

namespace {

std::optional<std::string> configured_root() {
  const char* value = std::getenv(RIFE_DIR_ENV);
  std::string root = text::strip(value ? value : "");
  // Unset, empty and blank settings all stop here, before an empty string could be turned into an
  // absolute path.
  if (root.empty()) return std::nullopt;
  return paths::abspath(root);
}

bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CheckedRifeRuntime::~CheckedRifeRuntime() {
  if (fd_ >= 0) ::close(fd_);
}

CheckedRifeRuntime::CheckedRifeRuntime(CheckedRifeRuntime&& other) noexcept
    : executable(std::move(other.executable)), model_dir(std::move(other.model_dir)), fd_(other.fd_) {
  // Ownership moves with the number; leaving it in `other` would make two destructors close the
  // same descriptor.
  other.fd_ = -1;
}

CheckedRifeRuntime& CheckedRifeRuntime::operator=(CheckedRifeRuntime&& other) noexcept {
  // Without this guard a self-move would close the descriptor and then lose its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    executable = std::move(other.executable);
    model_dir = std::move(other.model_dir);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<CheckedRifeRuntime> check_rife_runtime() {
  try {
    auto root = configured_root();
    if (!root) return std::nullopt;
    CheckedRifeRuntime runtime;
    runtime.executable = paths::join(*root, RIFE_EXECUTABLE_NAME);
    runtime.model_dir = paths::join(*root, RIFE_MODEL_DIR_NAME);
    // A cheap test that spares the walk and the hashing when the folder is plainly incomplete.
    if (!is_regular_file(runtime.executable) || !is_folder(runtime.model_dir)) return std::nullopt;
    int fd = -1;
    // A table that does not list the executable can match and still yield no descriptor, so a
    // match alone is not enough. The matcher leaves fd at -1 when it returns false.
    if (!_matches_trusted_rife_manifest(*root, _TRUSTED_RIFE_FILES(), &fd) || fd < 0) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    runtime.fd_ = fd;
    return runtime;
  } catch (...) {
    return std::nullopt;
  }
}

std::pair<std::optional<std::string>, std::optional<std::string>> get_rife_executable() {
  auto runtime = check_rife_runtime();
  if (!runtime) return {std::nullopt, std::nullopt};
  // Only the paths are copied out; the descriptor closes when `runtime` is destroyed on return.
  // Callers that must run the very file that was hashed need check_rife_runtime instead.
  return {runtime->executable, runtime->model_dir};
}

}  // namespace qvn::interpolation
