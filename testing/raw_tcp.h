// Raw TCP stand-ins for services that misbehave below HTTP: a port nobody
// listens on, and a loopback listener that accepts connections and then
// hangs, closes them at once, or answers a garbage status line. Also a
// listener that keeps each request's bytes exactly as they came.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvn::testing {

// A loopback port that was free a moment ago and has no listener.
int refused_port();

class RawTcpServer {
 public:
  enum class Mode {
    Hang,     // accept, read nothing back, never answer
    Close,    // accept and close at once
    Garbage,  // read the request head, answer a line that is no status line, close
  };

  explicit RawTcpServer(Mode mode);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/v1") const;
  int accepted() const { return accepted_.load(); }

 private:
  void serve();

  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_;
  std::thread thread_;
};

// One request per connection, served one connection at a time: the head,
// then a Content-Length body (no chunked bodies), kept byte for byte; a
// request that arrived whole gets a 200 with `body` and the connection is
// closed. `on_head` runs once a head is in and before any more of the body
// is read, so a test can change what a client is still streaming. A client
// that goes away (or sends nothing for 10 seconds) before its body is in
// gets no answer.
class RecordingTcpServer {
 public:
  struct Options {
    std::string content_type = "application/json";
    std::string body = "{}";
    std::function<void(std::string_view head)> on_head;
  };

  explicit RecordingTcpServer(Options options);
  ~RecordingTcpServer();
  RecordingTcpServer(const RecordingTcpServer&) = delete;
  RecordingTcpServer& operator=(const RecordingTcpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/v1") const;
  // Requests that arrived whole (head and body), in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void serve_one(int fd);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace qvn::testing
