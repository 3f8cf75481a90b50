// Shared pieces of the vocal tests: a pinned artifact served over HTTPS by
// the loopback fake as if from a trusted host, and the transfer events a
// run printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/http.h"
#include "base/json.h"
#include "runtime/file_transfer.h"
#include "testing/console_capture.h"
#include "testing/fake_http.h"
#include "testing/temp_dir.h"
#include "vocal/mdx_inference.h"
#include "vocal/model_store.h"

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

// The process's model store holding a copy of the stand-in model, pinned
// to its size and digest (nothing is downloaded), for the object's life.
struct StandinStore {
  testing::TempDir dir;
  std::filesystem::path model = dir / "vocal_standin.onnx";
  StandinStore() {
    std::filesystem::copy_file(standin_model(), model);
    install_model_store(std::make_unique<ModelStore>(
        make_catalogue("vocal_standin.onnx", "https://localhost/models/vocal/vocal_standin-v1.onnx",
                       std::to_string(std::filesystem::file_size(model)), runtime::sha256_file(model), "localhost"),
        dir.path()));
  }
  ~StandinStore() { install_model_store(nullptr); }
};

// A test tone: sample(channel, frame) in [-1, 1].
using Tone = std::function<double(int channel, std::size_t frame)>;

// Two sines per channel, one below and one above the stand-in's 1 kHz cut.
inline Tone two_sines(int rate) {
  return [rate](int c, std::size_t i) {
    const double t = static_cast<double>(i) / rate;
    return 0.3 * std::sin(2 * M_PI * (200 + 50 * c) * t) + 0.2 * std::sin(2 * M_PI * 3000 * t);
  };
}

// Writes a sound file of frames frames (format: libsndfile's major|subtype).
inline std::filesystem::path write_sound(const std::filesystem::path& path, int rate, int channels, std::size_t frames,
                                         const Tone& tone, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  std::vector<float> frame(static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) frame[static_cast<std::size_t>(c)] = static_cast<float>(tone(c, i));
    sf_writef_float(f, frame.data(), 1);
  }
  sf_close(f);
  return path;
}

// Minutes of two sines per channel (200 Hz + 40 Hz per channel, and 3 kHz)
// as 16-bit PCM WAV, written block by block (benchmarks).
inline void write_long_sound(const std::filesystem::path& path, int rate, int channels, std::size_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  constexpr std::size_t kBlock = 65536;
  std::vector<float> block(kBlock * static_cast<std::size_t>(channels));
  for (std::size_t start = 0; start < frames; start += kBlock) {
    const std::size_t n = std::min(kBlock, frames - start);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / rate;
      for (int c = 0; c < channels; ++c) {
        block[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
            static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 40 * c) * t) + 0.2 * std::sin(2 * M_PI * 3000 * t));
      }
    }
    sf_writef_float(f, block.data(), static_cast<sf_count_t>(n));
  }
  sf_close(f);
}

// A sound file as libsndfile reads it.
struct Sound {
  SF_INFO info{};
  std::vector<float> samples;  // interleaved
};
inline Sound read_sound(const std::filesystem::path& path) {
  Sound s;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
  if (!f) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  s.samples.resize(static_cast<std::size_t>(s.info.frames * s.info.channels));
  sf_readf_float(f, s.samples.data(), s.info.frames);
  sf_close(f);
  return s;
}

// A session with the time spent inside the model counted (benchmarks).
class TimedModel : public VocalModel {
 public:
  explicit TimedModel(VocalModel& inner) : inner_(inner) {}
  const std::vector<std::string>& providers() const override { return inner_.providers(); }
  ModelOutput run(float* input, const std::array<std::int64_t, 4>& shape) override {
    const auto t = std::chrono::steady_clock::now();
    ModelOutput out = inner_.run(input, shape);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    return out;
  }
  double seconds = 0;

 private:
  VocalModel& inner_;
};

}  // namespace qvn::vocal::test
