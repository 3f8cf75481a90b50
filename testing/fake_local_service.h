// A fake of the user's own inference service on loopback: OpenAI-compatible
// chat completions, transcription and model list, and the clone-speech
// protocol's synthesis and capabilities routes, each answering from a
// queue of scripted replies and then from its default. Routes are found by
// the end of the request path, so any base path ("/v1") works; a custom
// endpoint path can be named as an alias of a route.
//
// Besides the routes: helpers for scripted failures (a redirect whose
// target counts its hits, bodies at and over each bound, a gzip bomb,
// stalls before the head and mid-body), an echo mode that answers with the
// request's headers and keys, a per-request latency, and the peak number of
// requests in flight. Raw TCP stand-ins (a refused port, accept-and-hang,
// accept-and-close, a garbage status line) are in raw_tcp.h.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "local_providers/config.h"
#include "local_providers/errors.h"
#include "testing/fake_chat.h"
#include "testing/fake_http.h"

namespace qvn::testing {

enum class LocalRoute { Chat, Transcriptions, Models, TtsGenerate, Capabilities, Other };

// The route a path ends with ("/v1/chat/completions" is Chat; a path ending
// in "/tts/generate/capabilities" is Capabilities).
LocalRoute local_route_of(std::string_view path);

class FakeLocalService {
 public:
  struct Options {
    bool https = false;  // a self-signed certificate no trust store accepts
  };

  // One request as the route saw it.
  struct Call {
    LocalRoute route = LocalRoute::Other;
    RecordedRequest request;
    json::Json body() const { return request.json(); }
    // Multipart parts in order (empty for other bodies).
    std::vector<MultipartPart> parts() const;
    // The value of the first part with this name.
    std::optional<std::string> field(std::string_view name) const;
  };

  FakeLocalService();
  explicit FakeLocalService(Options options);
  FakeLocalService(const FakeLocalService&) = delete;
  FakeLocalService& operator=(const FakeLocalService&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" + path (https with Options::https).
  std::string url(std::string_view path = "/v1") const { return server_.url(path); }
  FakeHttpServer& server() { return server_; }

  // Requests to this exact path are answered as `route`.
  void alias(const std::string& path, LocalRoute route);

  // Queued replies are used once each, in order, before the default.
  void enqueue(LocalRoute route, Reply reply);
  // Replaces the route's built-in default.
  void set_default(LocalRoute route, Reply reply);
  // Chat requests without a queued reply: this responder (default: the
  // translation passes' echo, stage_echo()).
  void set_chat_responder(ChatResponder responder);

  // What the built-in defaults answer.
  void set_models(std::vector<std::string> ids);                 // GET .../models
  void set_segments(json::Json segments);                       // POST .../audio/transcriptions
  void set_languages(json::Json capabilities);                  // GET .../capabilities: "capabilities"
  void set_audio(std::string bytes, std::string content_type);  // POST .../tts/generate

  // Every answer (scripted or default) waits this long before its head.
  void set_latency(double seconds);
  // Unscripted requests are answered with their own headers and keys.
  void set_echo(bool on);

  // Calls in arrival order, of one route or of all.
  std::vector<Call> calls() const;
  std::vector<Call> calls(LocalRoute route) const;
  std::size_t request_count() const { return server_.request_count(); }
  int peak_in_flight() const { return server_.peak_in_flight(); }
  void clear();

  // A 302 (or `status`) to a second server that counts the requests it gets.
  Reply redirect(int status = 302);
  std::size_t redirect_target_hits() const { return target_.request_count(); }

  // The echo answer for a request: on the chat route a chat reply whose
  // content lists the headers and body keys; on the model and capabilities
  // routes a "data" list of every header value as an id; elsewhere a JSON
  // object of the headers.
  static Reply echo_reply(const Call& call);

 private:
  Reply handle(const RecordedRequest& request);
  Reply default_reply(const Call& call);

  mutable std::mutex mutex_;
  std::map<LocalRoute, std::deque<Reply>> queues_;
  std::map<LocalRoute, Reply> defaults_;
  std::map<std::string, LocalRoute> aliases_;
  ChatResponder chat_;
  std::vector<std::string> models_;
  json::Json segments_;
  json::Json languages_;
  std::string audio_;
  std::string audio_type_;
  double latency_ = 0;
  bool echo_ = false;
  std::vector<Call> calls_;
  FakeHttpServer target_;
  FakeHttpServer server_;
};

// The envelope text of a provider at base_url: "model" local-model, then
// the members of `provider` (which win), for `stage`.
std::string local_envelope(const std::string& base_url, const json::Json& provider = json::Json::object(),
                           const std::string& stage = "llm");
// {"endpoint_path": path}, or no member for an empty path.
json::Json with_endpoint_path(const std::string& path);
// That envelope read as the backend reads it.
local_providers::LocalProviderConfig local_config(const std::string& base_url,
                                                  const json::Json& provider = json::Json::object(),
                                                  const std::string& stage = "llm");

// The LocalProviderError a call ends with; a test failure (and a stand-in
// error) when it ends otherwise.
local_providers::LocalProviderError local_failure_of(const std::function<void()>& call);

// A JSON text of exactly `bytes` bytes: value's text padded with trailing
// spaces (throws when value's text is longer already).
std::string json_of_size(const json::Json& value, std::size_t bytes);
// A chat reply with this content, exactly `bytes` bytes long.
Reply chat_reply_of_size(const json::Json& content, std::size_t bytes);
// A status with a plain text body.
Reply status_reply(int status, std::string body = "");
// A gzip body that inflates to `decoded_bytes` zero bytes (sent as
// application/octet-stream, so the server adds no encoding of its own).
Reply gzip_bomb(std::size_t decoded_bytes, int status = 200);
// Nothing for `seconds`, then an empty JSON object.
Reply stall_before_head(double seconds);
// A JSON body of which only the first bytes arrive before the server stalls.
Reply stall_mid_body(const json::Json& value, std::size_t sent_bytes);
// A mono 16-bit 24 kHz WAV of a sine, `seconds` long.
std::string small_wav(double seconds = 0.25);

}  // namespace qvn::testing
