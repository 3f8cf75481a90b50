// File primitives shared by caches, upload records and downloads: an
// exclusive cross-process lock, crash-safe JSON replacement, file hashing.
#pragma once

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace qvn::runtime {

inline constexpr const char* TRANSFER_IN_USE_MESSAGE = "TRANSFER_IN_USE: 同一文件正在处理，请稍后重试";

// Holds flock(LOCK_EX) on the lock file at path for its lifetime. The lock
// belongs to the open file, so a second FileLock on the same path conflicts
// even within one process, and the OS drops it when the process dies.
class FileLock {
 public:
  // Blocks until held; throws std::runtime_error(TRANSFER_IN_USE_MESSAGE)
  // after timeout seconds, std::system_error for anything else.
  explicit FileLock(const std::filesystem::path& path, double timeout = 60.0, Clock& clock = system_clock());
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Replaces path with the JSON text of value so a reader sees the old or the
// new content, never a partial file. The folder must exist.
void atomic_json(const std::filesystem::path& path, const json::Json& value);

// Forces the folder holding path to disk (best effort), so a power cut
// cannot undo a rename into it.
void sync_folder_of(const std::filesystem::path& path);

// Lower-case hex SHA-256 of the file's content, read in 1 MiB blocks.
std::string sha256_file(const std::filesystem::path& path);
// The same of an open file, from its current offset to its end; what names
// the file in a read error.
std::string sha256_fd(int fd, const std::string& what);

}  // namespace qvn::runtime
