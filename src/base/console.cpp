/*
 * Funnels prints through one replaceable sink: each print function wraps its messages in a span
 * and passes them to current() in a single write call, which is what makes them a unit. While
 * nothing is installed, current() falls back to a static FdSink on the standard descriptors.
 * FdSink relies on write_all to finish short writes.
 */
#include "base/console.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace qvn::console {

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waits without a timeout instead of spinning. An error state also ends the wait, and the
        // repeated call then reports it.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      throw std::system_error(errno, std::generic_category(), what);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t read_some(int fd, char* buf, std::size_t size, const std::string& what) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    throw std::system_error(errno, std::generic_category(), what);
  }
}

void FdSink::write(Stream stream, std::span<const std::string_view> messages) {
  int fd = stream == Stream::Out ? out_fd_ : err_fd_;
  // One mutex covers both streams, held over the whole span, so units stay whole even when both
  // descriptors name the same file.
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::string_view m : messages) write_all(fd, m);
}

namespace {

FdSink& direct_sink() {
  static FdSink sink(STDOUT_FILENO, STDERR_FILENO);
  return sink;
}

std::atomic<Sink*> installed{nullptr};

}  // namespace

// The release store pairs with the acquire load in current(): a thread that sees the pointer also
// sees the finished sink.
void install(Sink* sink) { installed.store(sink, std::memory_order_release); }

Sink& current() {
  Sink* s = installed.load(std::memory_order_acquire);
  return s != nullptr ? *s : direct_sink();
}

void print(std::string_view message, Stream stream) {
  current().write(stream, std::span<const std::string_view>(&message, 1));
}

void print_line(std::string_view text, Stream stream) {
  const std::string_view parts[2] = {text, "\n"};
  current().write(stream, parts);
}

void print_line_flushed(std::string_view text, Stream stream) {
  print_line(text, stream);
  flush(stream);
}

void print_messages(std::initializer_list<std::string_view> messages, Stream stream) {
  current().write(stream, std::span<const std::string_view>(messages.begin(), messages.size()));
}

void flush(Stream stream) { current().flush(stream); }

}  // namespace qvn::console
