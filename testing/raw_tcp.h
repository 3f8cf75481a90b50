// Raw TCP stand-ins for services that misbehave below HTTP: a port nobody
// listens on, and a loopback listener that accepts connections and then
// hangs, closes them at once, or answers a garbage status line.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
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

}  // namespace qvn::testing
