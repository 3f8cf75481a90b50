// A loopback stand-in for the vendor cloud's three TTS proxies (bases
// "/indextts2", "/elevenlabs" and "/vc", each answering POST {base}/generate)
// and for the cloud configuration that names them. It records every
// generate request as it came off the wire (Authorization header, raw body
// with its member order) with its arrival time, and the most requests it
// answered at once. Replies are scripted per base; an unscripted request
// gets a real MP3.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runtime/cloud_manager.h"
#include "testing/fake_http.h"

namespace qvn::testing {

class TtsProxyFake {
 public:
  static constexpr std::string_view INDEXTTS2 = "/indextts2";
  static constexpr std::string_view ELEVENLABS = "/elevenlabs";
  static constexpr std::string_view VCLONE = "/vc";

  TtsProxyFake();

  // "http://127.0.0.1:PORT" + base.
  std::string base_url(std::string_view base) const;
  // INDEXTTS2_BASE_URL, ELEVENLABS_BASE_URL and VCLONE_BASE_URL for this fake.
  json::Json config_keys() const;
  // The same as environment variables, for a run of the backend binary.
  std::map<std::string, std::string> environment() const;
  // A cloud session whose configuration was synchronised from this fake
  // (GET /auth/config/keys answering keys), holding token afterwards (none
  // when unset; "" counts as none too).
  std::unique_ptr<runtime::CloudManager> cloud(std::optional<std::string> token = std::string("test-token"),
                                               std::optional<json::Json> keys = std::nullopt);

  // Replies for one base: queued ones are used once each, in order; then
  // the default (a real MP3 unless set).
  void enqueue(std::string_view base, Reply reply);
  void set_default(std::string_view base, Reply reply);

  struct Call {
    std::string base;
    RecordedRequest request;
    double arrived = 0;  // steady-clock seconds when the whole request was read
    json::Json body() const { return request.json(); }
    std::optional<std::string> authorization() const { return request.header("Authorization"); }
    // Member names of the JSON body in the order they were sent.
    std::vector<std::string> keys() const;
  };
  // Generate requests in arrival order, of one base or (empty) of all.
  std::vector<Call> calls(std::string_view base = {}) const;
  bool wait_for_calls(std::size_t n, double timeout_seconds = 5) const;
  // Most requests (of any path) being answered at the same time.
  int peak_in_flight() const { return server_.peak_in_flight(); }
  FakeHttpServer& server() { return server_; }

  // Scripted replies.
  // A real MP3 (0.5 s of tone, FFmpeg's libmp3lame), audio/mpeg.
  static Reply mp3();
  // A real short MP3 padded with zero bytes to exactly size bytes (at least
  // 600); it still converts.
  static Reply mp3_of_size(std::size_t size);
  // A real MP3 of 1500 bytes whose WAV is under 1000 bytes.
  static Reply mp3_of_almost_no_audio();
  // size bytes that no decoder reads.
  static Reply garbage(std::size_t size);
  // The MP3 in pieces of bytes with interval seconds between them.
  static Reply slow_drip(std::size_t bytes, double interval);
  // The MP3's full length announced, the connection closed after bytes.
  static Reply cut_off(std::size_t bytes);
  // A failure status with a text body.
  static Reply failure(int status, std::string body = "upstream failure");
  // 402 with the quota marker: {"code": "QUOTA_EXCEEDED", then error and
  // estimatedRemainingMinutes when given}.
  static Reply quota(std::optional<json::Json> error, std::optional<json::Json> minutes);
  // 402 without the marker.
  static Reply payment_required();
  // A refusal of the reference as too short, worded in English or Chinese.
  static Reply too_short(int status, bool chinese = false);
  // A loopback URL on which nothing listens.
  static std::string closed_port_url();

 private:
  FakeHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Reply>, std::less<>> queues_;
  std::map<std::string, Reply, std::less<>> defaults_;
};

}  // namespace qvn::testing
