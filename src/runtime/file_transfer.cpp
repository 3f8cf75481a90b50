/*
 * Works directly on POSIX file descriptors to lock, replace and hash files. FileLock polls for the
 * lock in its constructor and lets go in its destructor. atomic_json writes a temporary file
 * beside the target, flushes it, renames it over the target and then calls sync_folder_of.
 * sha256_file opens a file and leaves the reading to sha256_fd.
 */
#include "runtime/file_transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/fatal_signal.h"
#include "base/paths.h"

namespace qvn::runtime {

namespace {

// Reads errno, so no other system call may come between the failure and this one.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}


void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered; off moves by what was taken and the loop sends the
    // rest.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write");
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, double timeout, Clock& clock) {
  // The absolute form gives even a bare file name a parent folder to create.
  std::filesystem::path abs = paths::abspath(path.string());
  std::filesystem::create_directories(abs.parent_path());
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, and the lock with it.
  // Without O_TRUNC, existing content survives.
  fd_ = ::open(abs.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno("open " + abs.string());
  // A constructor that throws gets no destructor call, so the handler has to close the descriptor
  // itself.
  try {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw_errno("fstat");
    // This runs before the lock is held; two openers at once write the same byte at offset 0, so
    // the content is still "0".
    if (st.st_size == 0) {
      if (::pwrite(fd_, "0", 1, 0) < 0 && errno != EACCES && errno != EPERM) throw_errno("write");
    }
    const double deadline = clock.monotonic() + timeout;
    // The attempt comes before the deadline test, so a timeout of 0 still tries exactly once.
    for (;;) {
      if (::lseek(fd_, 0, SEEK_SET) < 0) throw_errno("lseek");
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EACCES && errno != EDEADLK && errno != EINTR) throw_errno("flock");
      if (clock.monotonic() >= deadline) throw std::runtime_error(TRANSFER_IN_USE_MESSAGE);
      clock.sleep(0.2);
    }
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

void atomic_json(const std::filesystem::path& path, const json::Json& value) {
  const std::string text = json::dumps(value);
  // Staying in the target's folder keeps the rename within one file system; the random part keeps
  // concurrent writers apart.
  const std::string tmp = path.string() + "." + crypto::random_uuid4_hex() + ".tmp";
  fatal::Removal on_signal(tmp, fatal::Kind::File);  // registered before it exists
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("open " + tmp);
  try {
    write_all(fd, text);
    // The data must be on disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) throw_errno("fsync");
    int rc = ::close(fd);
    // Cleared before rc is tested, so the handler does not close the same descriptor twice.
    fd = -1;
    if (rc != 0) throw_errno("close");
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno("rename " + tmp);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // The new content is already visible here, and a failed folder sync is not reported.
  sync_folder_of(path);
}

void sync_folder_of(const std::filesystem::path& path) {
  std::string dir = paths::dirname(path.string());
  // A path without a folder part lies in the current directory.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string sha256_fd(int fd, const std::string& what) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> block(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read " + what);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return crypto::hex(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + path.string());
  // This function owns the descriptor; sha256_fd leaves it open whether it returns or throws.
  try {
    std::string digest = sha256_fd(fd, path.string());
    ::close(fd);
    return digest;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace qvn::runtime
