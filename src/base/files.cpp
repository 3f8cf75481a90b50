#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace qvn::files {

std::string read_all(const std::string& path) {
  auto fail = [&](int err) {
    return std::runtime_error(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path));
  };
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

}  // namespace qvn::files
