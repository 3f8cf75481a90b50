/*
 * Runs small loopback servers on plain sockets, each with one background thread that accepts
 * connections until its destructor sets stopping_ and joins it. RawTcpServer misbehaves according
 * to its mode, while RecordingTcpServer reads a whole request, stores it and answers. Waits in the
 * accept loops are cut into 20 ms polls so that the stop flag is noticed soon. The mutex guards
 * what the thread shares with other threads: the kept connections in one class, the stored
 * requests in the other.
 */
#include "testing/raw_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qvn::testing {

namespace {

// Binds to port 0, which makes the kernel pick a free port, and reads the number back with
// getsockname. Without listen(), connection attempts to that port are refused.
int bound_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("raw tcp: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("raw tcp: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback socket that listens on a port of its own.
int listening_socket(int* port) {
  int fd = bound_socket(port);
  if (::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("raw tcp: listen failed");
  }
  return fd;
}

}  // namespace

int refused_port() {
  int port = 0;
  int fd = bound_socket(&port);
  ::close(fd);
  return port;
}

RawTcpServer::RawTcpServer(Mode mode) : mode_(mode) {
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; it waits in the backlog until accepted.
  listen_fd_ = listening_socket(&port_);
  thread_ = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
  stopping_ = true;
  // Joined before the socket is closed, so the thread cannot poll or accept on a descriptor number
  // that has been reused.
  thread_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  // Connections in Hang mode stay open until this point.
  for (int fd : open_) ::close(fd);
}

std::string RawTcpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawTcpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    if (mode_ == Mode::Close) {
      ::close(fd);
      continue;
    }
    if (mode_ == Mode::Garbage) {
      std::string head;
      char buffer[4096];
      // The request is read first because closing a socket with unread input can reset the
      // connection and lose the answer. After 2 seconds of silence, or when the client closes, the
      // answer is sent without a full head.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      constexpr std::string_view garbage = "SPEAK FRIEND AND ENTER\r\n\r\n";
      (void)!::write(fd, garbage.data(), garbage.size());
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    // Only Hang gets this far; keeping the descriptor is what leaves the client waiting.
    open_.push_back(fd);
  }
}

RecordingTcpServer::RecordingTcpServer(Options options) : options_(std::move(options)) {
  listen_fd_ = listening_socket(&port_);
  thread_ = std::thread([this] { serve(); });
}

RecordingTcpServer::~RecordingTcpServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string RecordingTcpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RecordingTcpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingTcpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void RecordingTcpServer::serve_one(int fd) {
  using Clock = std::chrono::steady_clock;
  std::string got;
  std::vector<char> buffer(1 << 18);
  auto last = Clock::now();
  // Reads more into `got`; false when the client is gone, silent too long or
  // the server stops.
  auto more = [&] {
    while (!stopping_) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) {
        // The silence is measured from the last bytes received, so a slow client that keeps
        // sending is not cut off.
        if (Clock::now() - last > std::chrono::seconds(10)) return false;
        continue;
      }
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) return false;
      got.append(buffer.data(), static_cast<std::size_t>(n));
      last = Clock::now();
      return true;
    }
    return false;
  };
  std::size_t head_end;
  while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return;
  }
  head_end += 4;
  const std::string head = got.substr(0, head_end);
  // Runs on the server thread, so state that the callback shares with the test needs its own
  // synchronization. The last read may already have brought in part of the body.
  if (options_.on_head) options_.on_head(head);
  std::size_t length = 0;
  // at stands on the line break before the next header, so the first round skips the request line.
  // At the blank line that ends the head, line is empty, and the next check stops the loop.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    const std::size_t eol = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, eol - at - 2);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For "Content-Length: 12" the colon is at 14, and stoull skips the blank before 12.
    if (colon != std::string::npos && name == "content-length") length = std::stoull(line.substr(colon + 1));
    at = eol;
  }
  // With a head of 100 bytes and a length of 20, reading goes on until 120 bytes are in; anything
  // beyond them is not stored.
  while (got.size() < head_end + length) {
    if (!more()) return;
  }
  {
    std::lock_guard lock(mutex_);
    // Stored before the reply goes out, so a client that has its answer will find its request in
    // requests().
    requests_.push_back(got.substr(0, head_end + length));
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + options_.content_type +
                            "\r\nContent-Length: " + std::to_string(options_.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + options_.body;
  std::size_t done = 0;
  while (done < reply.size()) {
    ssize_t n = ::write(fd, reply.data() + done, reply.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace qvn::testing
