#include "timeline/render_workspace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "runtime/runtime_paths.h"

namespace qvn::timeline {

namespace fs = std::filesystem;

namespace {

constexpr char kRootName[] = "qvn-render-workspaces";
constexpr char kDefaultRootName[] = "render-workspaces";
constexpr char kRegistryName[] = ".registry-lock";
constexpr char kLeaseName[] = ".lease";
constexpr char kJobPrefix[] = "job-";

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The parents get the default mode, the root itself 0700; an existing
// folder is accepted as it is.
void make_root(const fs::path& root) {
  fs::path parent = root.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  if (::mkdir(root.c_str(), 0700) == 0) return;
  int err = errno;
  if (err == EEXIST && fs::is_directory(root)) return;
  throw_errno(err, "cannot create workspace root " + root.string());
}

// Exclusive whole-file lock owned by the open file description.
void lock_file(int fd, bool blocking) {
  ::lseek(fd, 0, SEEK_SET);
  int op = LOCK_EX | (blocking ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno == EINTR && blocking) continue;
    throw_errno(errno, "flock");
  }
}

void write_byte_zero(int fd, const std::string& file) {
  for (;;) {
    ssize_t n = ::write(fd, "0", 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    throw_errno(n < 0 ? errno : EIO, "cannot write " + file);
  }
}

// Serialises creation, sweeping and closing across processes.
class RegistryLock {
 public:
  explicit RegistryLock(const fs::path& root) {
    std::string file = (root / kRegistryName).string();
    fd_ = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno(errno, "cannot open " + file);
    try {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) throw_errno(errno, "cannot stat " + file);
      if (st.st_size == 0) write_byte_zero(fd_, file);
      lock_file(fd_, true);
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~RegistryLock() { ::close(fd_); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  int fd_ = -1;
};

// Removes the job folders whose lease is missing or can be locked at once.
// Only trouble with one folder's lease or its removal skips that folder;
// anything else propagates.
void sweep_dead_jobs(const fs::path& root) {
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kJobPrefix)) continue;
    if (!fs::is_directory(entry.symlink_status())) continue;  // links and files stay
    const fs::path lease = entry.path() / kLeaseName;
    const fs::file_status lease_status = fs::symlink_status(lease);
    if (fs::is_symlink(lease_status)) continue;
    try {
      if (fs::exists(lease_status)) {
        int fd = ::open(lease.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw_errno(errno, "cannot open " + lease.string());
        try {
          lock_file(fd, false);
        } catch (...) {
          ::close(fd);
          throw;
        }
        ::close(fd);
      }
      fs::remove_all(entry.path());
    } catch (const std::system_error&) {
      // Alive, unreadable or not removable: leave it for a later sweep.
    }
  }
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kChars) - 2);
  std::string s;
  for (int i = 0; i < 8; ++i) s += kChars[pick(rd)];
  return s;
}

std::string make_job_folder(const fs::path& root) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = (root / (kJobPrefix + random_suffix())).string();
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) throw_errno(errno, "cannot create " + path);
  }
  throw_errno(EEXIST, "no unused job folder name in " + root.string());
}

}  // namespace

RenderWorkspace::RenderWorkspace(const fs::path& parent) {
  // Kept absolute so that tools run inside the job folder cannot resolve a
  // relative root a second time.
  fs::path root = parent.empty() ? runtime::runtime_directory(".cache") / kDefaultRootName : parent / kRootName;
  root_ = fs::path(paths::abspath(root.string()));
  make_root(root_);

  RegistryLock registry(root_);
  sweep_dead_jobs(root_);
  path_ = make_job_folder(root_);
  const std::string lease = (fs::path(path_) / kLeaseName).string();
  try {
    lease_fd_ = ::open(lease.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (lease_fd_ < 0) throw_errno(errno, "cannot open " + lease);
    write_byte_zero(lease_fd_, lease);
    lock_file(lease_fd_, true);
  } catch (...) {
    if (lease_fd_ >= 0) ::close(lease_fd_);
    lease_fd_ = -1;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    throw;
  }
}

RenderWorkspace::~RenderWorkspace() { release_in_destructor(); }

RenderWorkspace::RenderWorkspace(RenderWorkspace&& other) noexcept
    : root_(std::move(other.root_)),
      path_(std::move(other.path_)),
      lease_fd_(std::exchange(other.lease_fd_, -1)) {}

RenderWorkspace& RenderWorkspace::operator=(RenderWorkspace&& other) noexcept {
  if (this != &other) {
    release_in_destructor();
    root_ = std::move(other.root_);
    path_ = std::move(other.path_);
    lease_fd_ = std::exchange(other.lease_fd_, -1);
  }
  return *this;
}

void RenderWorkspace::close() {
  if (lease_fd_ < 0) return;
  RegistryLock registry(root_);
  ::close(lease_fd_);
  lease_fd_ = -1;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void RenderWorkspace::release_in_destructor() noexcept {
  try {
    close();
  } catch (...) {
    // Without the registry lock the folder stays, but its lease must not
    // outlive this object or no later sweep could ever remove it.
    if (lease_fd_ >= 0) ::close(lease_fd_);
    lease_fd_ = -1;
  }
}

}  // namespace qvn::timeline
