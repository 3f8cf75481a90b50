// Shared pieces of the vocal tests: a pinned artifact served over HTTPS by
// the loopback fake as if from a trusted host, and the transfer events a
// run printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "runtime/file_transfer.h"
#include "testing/console_capture.h"
#include "testing/fake_http.h"
#include "testing/temp_dir.h"

namespace qvn::vocal::test {

inline constexpr const char* kHost = "localhost";  // the name the fake's certificate carries
inline constexpr const char* kPath = "/models/vocal/standin-v1.onnx";

// Bytes that no two offsets share by accident.
inline std::string artifact_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

inline std::string sha256_of(const std::string& bytes) {
  testing::TempDir dir;
  return runtime::sha256_file(dir.write("blob", bytes));
}

// The artifact on an HTTPS fake, reached as https://localhost/... on port 443
// through the connect-to seam.
struct ArtifactServer {
  testing::FakeHttpServer server{testing::FakeHttpServer::Options{true}};
  std::string body;
  std::string sha256;

  explicit ArtifactServer(std::size_t size = 300000) : body(artifact_bytes(size)), sha256(sha256_of(body)) {}

  std::string url() const { return std::string("https://") + kHost + kPath; }

  http::SessionOptions transport() const {
    http::SessionOptions o;
    o.proxy = http::ProxyMode::Off;
    o.ca_file = server.ca_file();
    o.connect_to = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server.port())};
    o.timeouts = http::Timeouts{5, 5};
    return o;
  }

  // Answers from the requested offset; the first `cuts` replies drop the
  // connection after cut_bytes bytes of their body.
  void serve(int cuts = 0, std::size_t cut_bytes = 70000) {
    auto left = std::make_shared<int>(cuts);
    server.on("GET", kPath, [this, left, cut_bytes](const testing::RecordedRequest& req) {
      std::size_t offset = 0;
      if (auto range = req.header("Range")) offset = std::stoul(range->substr(6));
      testing::Reply r;
      r.status = offset ? 206 : 200;
      if (offset) {
        r.headers = {{"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(body.size() - 1) +
                                           "/" + std::to_string(body.size())}};
      }
      r.body = body.substr(offset);
      if (*left > 0) {
        --*left;
        r.cut_after = cut_bytes;
      }
      return r;
    });
  }

  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.header("Range").value_or(""));
    return out;
  }
};

// The stand-in vocal models (testing/models/make_vocal_standin.py): input
// times a mask passing the bins at or above 1 kHz; one takes any batch size,
// the other only batches of 1.
inline std::string standin_model(bool batch_of_one = false) {
  return std::string(QVN_SOURCE_DIR) + (batch_of_one ? "/testing/models/vocal_standin_b1.onnx"
                                                     : "/testing/models/vocal_standin.onnx");
}

// The "[PARTIAL] " events among the printed lines, in order.
inline std::vector<json::Json> events(const testing::ConsoleCapture& capture) {
  std::vector<json::Json> out;
  std::string text = capture.out();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.starts_with("[PARTIAL] ")) out.push_back(json::parse(line.substr(10)));
    pos = end + 1;
  }
  return out;
}

}  // namespace qvn::vocal::test
