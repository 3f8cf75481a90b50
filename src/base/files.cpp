/*
 * Raw POSIX descriptors carry the work here, so that the errno of a failed call reaches the
 * caller's message unchanged. Reads and writes cut off by a signal are retried, and descriptors
 * are closed before an error is thrown. Text reading is built on the whole-file read and then
 * checks and rewrites the bytes in one pass. Unique files rest on exclusive creation: a random
 * name is tried, and a name already taken leads to another try. The temporary folder search uses
 * the same idea as a probe, creating and deleting a small file in each candidate until one works.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/text.h"

namespace qvn::files {

void copy_data(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw paths::OsError(errno, from, to);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(in);
    throw paths::OsError(err, from, to);
  }
  int err = 0;
  std::string buf(1 << 20, '\0');
  while (err == 0) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read leaves err at 0, so the loop simply reads again; any other error ends
      // it.
      if (errno != EINTR) err = errno;
      continue;
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the rest is offered again from where it stopped:
    // with n = 1000 and a first write of 600, the second starts at 600 and asks for 400.
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno != EINTR) err = errno;
      } else {
        done += w;
      }
    }
  }
  ::close(in);
  // A network file system may report a full disk only here.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) throw paths::OsError(err, from, to);
}

std::string read_all(const std::string& path) {
  auto fail = [&](int err) {
    return std::runtime_error(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path));
  };
  // c_str() would end at the NUL and open a different, shorter path, so such a name is refused
  // first.
  if (path.find('\0') != std::string::npos) throw fail(EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      throw fail(err);
    }
  }
  ::close(fd);
  return bytes;
}

std::string read_text(const std::string& path) {
  const std::string bytes = read_all(path);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (b == '\r') {
        out += '\n';
        // Skips the "\n" of a pair so that "\r\n" gives one newline; in "\r\r\n" the first "\r"
        // stands alone and the result is two.
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const text::CodePoint cp = text::decode_one(bytes, i);
    if (!cp.valid) {
      // 0x80 to 0xC1 and 0xF5 to 0xFF can never begin a UTF-8 sequence.
      const bool lead = b >= 0xC2 && b <= 0xF4;
      const char* reason = !lead                         ? "invalid start byte"
                           : i + cp.size >= bytes.size() ? "unexpected end of data"
                                                         : "invalid continuation byte";
      // The lead byte and the continuation bytes that were still valid, as
      // Python's decoder reports them.
      std::size_t span = 1;
      if (lead) {
        const std::size_t need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Some lead bytes narrow the range of the second byte: E0 and F0 to bar overlong forms, ED
        // to bar surrogates, F4 to stay within U+10FFFF. In ED A0 80 the A0 is above 9F, so span
        // stays 1 and only the lead byte is reported.
        const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        while (span < need && i + span < bytes.size()) {
          const auto c = static_cast<unsigned char>(bytes[i + span]);
          if (c < (span == 1 ? lo : 0x80) || c > (span == 1 ? hi : 0xBF)) break;
          ++span;
        }
      }
      const std::string where = span == 1 ? fmt::format("byte 0x{:02x} in position {}", b, i)
                                          : fmt::format("bytes in position {}-{}", i, i + span - 1);
      throw std::runtime_error(fmt::format("'utf-8' codec can't decode {}: {}", where, reason));
    }
    out.append(bytes, i, cp.size);
    i += cp.size;
  }
  return out;
}

bool openable_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Opening a folder read-only succeeds on Linux, so the type has to be checked as well.
  const bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  ::close(fd);
  return ok;
}

CreatedFile create_unique_file(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  for (int attempt = 0;; ++attempt) {
    const std::string name = prefix + crypto::random_uuid4_hex().substr(0, 12) + suffix;
    const std::string path = paths::join(folder, name);
    // O_EXCL makes the check for an existing name and the creation one step, so two processes
    // can't both get the same file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return {path, fd};
    // Only a name collision is worth another try, 101 names at most; other errors would come back
    // with any name.
    if (errno != EEXIST || attempt >= 100) throw paths::OsError(errno, path);
  }
}

std::string make_unique_file(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  // The empty file stays on disk and keeps the name taken; removing it is up to the caller.
  CreatedFile file = create_unique_file(dir, prefix, suffix);
  ::close(file.fd);
  return file.path;
}

namespace {

// Whether a file can be made (and written) in dir: tempfile's own test.
bool can_hold_a_file(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = paths::join(dir, crypto::random_uuid4_hex().substr(0, 8));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    // Both results are kept until after the unlink, so the probe is removed even when writing or
    // closing it failed, as on a full disk.
    const bool written = ::write(fd, "blat", 4) == 4;
    const bool closed = ::close(fd) == 0;
    ::unlink(path.c_str());
    return written && closed;
  }
  return false;
}

}  // namespace

std::string system_temp_dir() {
  std::vector<std::string> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') candidates.emplace_back(value);
  }
  for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(dir);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  candidates.push_back(ec ? std::string(".") : cwd.string());
  for (const std::string& candidate : candidates) {
    // The "." fallback is used when the working folder can't be determined, and then it can't be
    // made absolute either.
    const std::string dir = candidate == "." ? candidate : paths::abspath(candidate);
    if (can_hold_a_file(dir)) return dir;
  }
  std::string listed;
  for (const std::string& c : candidates) listed += (listed.empty() ? "'" : ", '") + c + "'";
  throw std::runtime_error("[Errno 2] No usable temporary directory found in [" + listed + "]");
}

}  // namespace qvn::files
