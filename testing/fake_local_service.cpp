/*
 * Serves the routes of a local inference service over HTTP and builds the configs and special
 * replies that tests need around it. A request enters at handle(), which finds its route, records
 * the call and picks an answer: a queued reply, then the route's replaced default, then the echo
 * if that mode is on, then the built-in default. The setters, the recorded calls and the request
 * threads share state under mutex_, which is released before a reply is built. The free functions
 * below make envelopes, bodies of an exact size, a gzip bomb, stalls and a small WAV.
 */
#include "testing/fake_local_service.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace qvn::testing {

namespace {

using json::Json;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Reply json_reply(const Json& value, int status = 200) { return Reply::json(value, status); }

// An array of name and value pairs keeps the order and repeated names, which a JSON object would
// lose.
Json headers_json(const http::Headers& headers) {
  Json out = Json::array();
  for (const auto& h : headers) out.push_back(Json::array({h.name, h.value}));
  return out;
}

// Names of the body's members, or of its multipart fields (with their
// values), whichever the request carried.
Json body_keys(const FakeLocalService::Call& call) {
  Json out = Json::object();
  // A file part shows only a marker, which keeps its bytes out of the JSON text. With a repeated
  // name the last part wins.
  for (const auto& part : call.parts()) out[part.name] = part.filename ? "<file>" : part.data;
  if (!out.empty()) return out;
  // A body that is no JSON, or is JSON but no object, gives an empty object, so the echo still
  // answers.
  try {
    Json body = call.body();
    if (body.is_object()) return body;
  } catch (const std::exception&) {
  }
  return out;
}

// Appends the low `bytes` bytes of v, least significant first, whatever the host's byte order:
// 0x1234 with 2 bytes gives 34 12.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// No suffix here is the end of another, so the order of the tests doesn't matter. The leading
// slash makes them match whole path segments: "/v1/models" is Models, "/v1/mymodels" is Other.
LocalRoute local_route_of(std::string_view path) {
  if (ends_with(path, "/chat/completions")) return LocalRoute::Chat;
  if (ends_with(path, "/audio/transcriptions")) return LocalRoute::Transcriptions;
  if (ends_with(path, "/capabilities")) return LocalRoute::Capabilities;
  if (ends_with(path, "/models")) return LocalRoute::Models;
  if (ends_with(path, "/tts/generate")) return LocalRoute::TtsGenerate;
  return LocalRoute::Other;
}

std::vector<MultipartPart> FakeLocalService::Call::parts() const {
  // Parts that came with the request already parsed are used as they are. Otherwise the body is
  // parsed here, but only when the header says multipart, so a JSON body gives an empty list.
  if (!request.parsed_parts.empty()) return request.parsed_parts;
  auto type = request.header("Content-Type");
  if (!type || type->find("multipart/form-data") == std::string::npos) return {};
  return request.multipart();
}

std::optional<std::string> FakeLocalService::Call::field(std::string_view name) const {
  for (const auto& part : parts()) {
    if (part.name == name) return part.data;
  }
  return std::nullopt;
}

FakeLocalService::FakeLocalService() : FakeLocalService(Options{}) {}

// The handler captures `this`, which is why the class can't be copied. server_ is the last member
// and is therefore destroyed first, while the state its handler uses still exists; a new member
// that handle() needs belongs above it.
FakeLocalService::FakeLocalService(Options options)
    : chat_(stage_echo()),
      models_{"local-model"},
      segments_(Json::array({Json{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "hello"}}})),
      languages_(nullptr),
      audio_(small_wav()),
      audio_type_("audio/wav"),
      server_(FakeHttpServer::Options{options.https}) {
  target_.set_default("*", "*", Reply::text("redirect target"));
  server_.on("*", "*", [this](const RecordedRequest& request) { return handle(request); });
}

void FakeLocalService::alias(const std::string& path, LocalRoute route) {
  std::lock_guard lock(mutex_);
  aliases_[path] = route;
}

void FakeLocalService::enqueue(LocalRoute route, Reply reply) {
  std::lock_guard lock(mutex_);
  queues_[route].push_back(std::move(reply));
}

void FakeLocalService::set_default(LocalRoute route, Reply reply) {
  std::lock_guard lock(mutex_);
  defaults_[route] = std::move(reply);
}

void FakeLocalService::set_chat_responder(ChatResponder responder) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(responder);
}

void FakeLocalService::set_models(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  models_ = std::move(ids);
}

void FakeLocalService::set_segments(Json segments) {
  std::lock_guard lock(mutex_);
  segments_ = std::move(segments);
}

// The value becomes "languages" inside the reply's "capabilities" object. Until this is called it
// is null, and the reply says so explicitly.
void FakeLocalService::set_languages(Json capabilities) {
  std::lock_guard lock(mutex_);
  languages_ = std::move(capabilities);
}

void FakeLocalService::set_audio(std::string bytes, std::string content_type) {
  std::lock_guard lock(mutex_);
  audio_ = std::move(bytes);
  audio_type_ = std::move(content_type);
}

void FakeLocalService::set_latency(double seconds) {
  std::lock_guard lock(mutex_);
  latency_ = seconds;
}

void FakeLocalService::set_echo(bool on) {
  std::lock_guard lock(mutex_);
  echo_ = on;
}

// Returns a copy made under the lock, so a test can walk through it while more requests arrive.
std::vector<FakeLocalService::Call> FakeLocalService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeLocalService::Call> FakeLocalService::calls(LocalRoute route) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.route == route) out.push_back(c);
  }
  return out;
}

// Forgets the recorded requests only. Queues, defaults, aliases and the hit count of the redirect
// target stay, so a test that compares hits must take their number before.
void FakeLocalService::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  server_.clear_requests();
}

Reply FakeLocalService::redirect(int status) { return Reply::redirect(target_.url("/elsewhere"), status); }

// Reads nothing but the call, so it can be static and needs no lock. The echo is wrapped in the
// shape each route's client expects, so that it comes back through the client's normal parsing.
Reply FakeLocalService::echo_reply(const Call& call) {
  Json echo = Json::object();
  echo["method"] = call.request.method;
  echo["path"] = call.request.path;
  echo["headers"] = headers_json(call.request.headers);
  echo["keys"] = body_keys(call);
  switch (call.route) {
    case LocalRoute::Chat:
      return chat_content(json::dumps(echo));
    case LocalRoute::Models:
    case LocalRoute::Capabilities: {
      Json data = Json::array();
      for (const auto& h : call.request.headers) data.push_back(Json{{"id", h.value}});
      return json_reply(Json{{"data", data}, {"echo", echo}});
    }
    case LocalRoute::Transcriptions:
      return json_reply(Json{{"segments", Json::array({Json{{"start", 0.0}, {"end", 1.0}, {"text", json::dumps(echo)}}})}});
    default:
      return json_reply(echo);
  }
}

// Called without mutex_ held; the branches that read settings lock it themselves, so a caller that
// held it would block here.
Reply FakeLocalService::default_reply(const Call& call) {
  switch (call.route) {
    case LocalRoute::Chat: {
      ChatCall chat;
      chat.path = call.request.path;
      chat.headers = call.request.headers;
      chat.body = call.request.body;
      try {
        chat.payload = call.request.json();
      } catch (const std::exception&) {
        return status_reply(400, "body is no JSON");
      }
      // A missing or non-string model leaves chat.model at its initial value instead of throwing,
      // and the responder can still look at the payload.
      if (chat.payload.is_object() && chat.payload.contains("model") && chat.payload["model"].is_string()) {
        chat.model = chat.payload["model"].get<std::string>();
      }
      chat.connection = call.request.remote_port;
      ChatResponder responder;
      {
        std::lock_guard lock(mutex_);
        // The responder is copied out and then run without the lock, so a slow one doesn't hold up
        // other requests, and it may call the setters of this object.
        responder = chat_;
      }
      return responder(chat);
    }
    case LocalRoute::Transcriptions: {
      auto parts = call.parts();
      // Order matters: a form with the right fields but with "file" before another one gets a 400,
      // as does a "file" part without a filename.
      if (parts.empty() || parts.back().name != "file" || !parts.back().filename) {
        return status_reply(400, "multipart body must end with the file part");
      }
      std::lock_guard lock(mutex_);
      return json_reply(Json{{"text", ""}, {"segments", segments_}});
    }
    case LocalRoute::Models: {
      Json data = Json::array();
      std::lock_guard lock(mutex_);
      for (const auto& id : models_) data.push_back(Json{{"id", id}, {"object", "model"}});
      return json_reply(Json{{"object", "list"}, {"data", data}});
    }
    case LocalRoute::Capabilities: {
      Json data = Json::array();
      std::lock_guard lock(mutex_);
      for (const auto& id : models_) data.push_back(Json{{"id", id}});
      return json_reply(Json{{"protocol", "qvn_tts_v1"}, {"data", data}, {"capabilities", {{"languages", languages_}}}});
    }
    case LocalRoute::TtsGenerate: {
      // A missing field is an empty optional and compares unequal to "1", so it gets the same 422
      // as a wrong version.
      if (call.field("protocol_version") != std::optional<std::string>("1")) {
        return status_reply(422, "protocol_version must be 1");
      }
      auto parts = call.parts();
      bool has_reference = false;
      // The part must carry a filename; a plain text field called reference_audio doesn't count.
      for (const auto& p : parts) has_reference = has_reference || (p.name == "reference_audio" && p.filename);
      if (!has_reference) return status_reply(422, "reference_audio is required");
      std::lock_guard lock(mutex_);
      Reply r;
      r.body = audio_;
      r.headers = {{"Content-Type", audio_type_}};
      return r;
    }
    default:
      return status_reply(404, "no such route");
  }
}

Reply FakeLocalService::handle(const RecordedRequest& request) {
  Call call;
  call.request = request;
  std::optional<Reply> scripted;
  bool echo = false;
  double latency = 0;
  {
    std::lock_guard lock(mutex_);
    auto alias = aliases_.find(request.path);
    // An alias is looked up first and needs the exact path, so it can also redirect a path whose
    // ending would name another route.
    call.route = alias != aliases_.end() ? alias->second : local_route_of(request.path);
    // Recorded under the same lock that picks the answer, so the order of calls_ is also the order
    // in which queued replies are handed out. Calls that get an error or a stall are included.
    calls_.push_back(call);
    auto& queue = queues_[call.route];
    if (!queue.empty()) {
      scripted = std::move(queue.front());
      queue.pop_front();
    } else if (auto d = defaults_.find(call.route); d != defaults_.end()) {
      // Copied, where a queued reply is moved out, because the default must serve later requests
      // too.
      scripted = d->second;
    }
    echo = echo_;
    latency = latency_;
  }
  Reply reply = scripted ? std::move(*scripted) : echo ? echo_reply(call) : default_reply(call);
  // A scripted delay takes precedence over the general latency: with a latency of 0.1,
  // stall_before_head(5) still waits 5 seconds.
  if (reply.delay_before_head <= 0) reply.delay_before_head = latency;
  return reply;
}

std::string local_envelope(const std::string& base_url, const Json& provider, const std::string& stage) {
  Json p = Json{{"base_url", base_url}, {"model", "local-model"}};
  if (stage == "tts") p["protocol"] = "qvn_tts_v1";
  // Runs last so that the caller's members replace those set above: {"model": "m2"} changes the
  // model, and even base_url can be overridden.
  for (const auto& [key, value] : provider.items()) p[key] = value;
  return json::dumps(Json{{"schema_version", 1}, {"stage", stage}, {"provider", p}});
}

Json with_endpoint_path(const std::string& path) {
  return path.empty() ? Json::object() : Json{{"endpoint_path", path}};
}

local_providers::LocalProviderConfig local_config(const std::string& base_url, const Json& provider,
                                                  const std::string& stage) {
  std::istringstream in(local_envelope(base_url, provider, stage));
  return local_providers::read_local_provider_config(in, stage);
}

// An exception of another type isn't caught here and goes on to the caller. A call that returns
// normally records a failure, and an error is still returned so that the test can go on.
local_providers::LocalProviderError local_failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const local_providers::LocalProviderError& e) {
    return e;
  }
  ADD_FAILURE() << "no LocalProviderError";
  return local_providers::LocalProviderError("LOCAL_NONE", "none");
}

std::string json_of_size(const Json& value, std::size_t bytes) {
  std::string text = json::dumps(value);
  if (text.size() > bytes) throw std::invalid_argument("json_of_size: the value is longer already");
  // JSON allows trailing whitespace, so the text still parses to the same value. A text of 30
  // bytes with `bytes` 100 gets 70 spaces; an equal length gets none.
  text.append(bytes - text.size(), ' ');
  return text;
}

Reply chat_reply_of_size(const Json& content, std::size_t bytes) {
  Reply r;
  r.body = json_of_size(chat_reply_json(content), bytes);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

Reply status_reply(int status, std::string body) { return Reply::text(std::move(body), status); }

Reply gzip_bomb(std::size_t decoded_bytes, int status) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip_bomb: deflateInit2 failed");
  }
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  std::size_t left = decoded_bytes;
  int flush = Z_NO_FLUSH;
  do {
    // The zeros go in by blocks of at most 1 MiB from one buffer, so memory doesn't grow with
    // decoded_bytes: 2.5 MiB takes blocks of 1, 1 and 0.5 MiB. Zero bytes still make one pass,
    // which writes a valid empty stream.
    std::size_t n = std::min(left, zeros.size());
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer may mean that more is pending, so deflate is called again until it
    // leaves room. Moving on earlier would lose input or the end of the stream.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  Reply r;
  r.status = status;
  r.body = std::move(out);
  r.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}};
  return r;
}

Reply stall_before_head(double seconds) {
  Reply r = Reply::json(Json::object());
  r.delay_before_head = seconds;
  return r;
}

Reply stall_mid_body(const Json& value, std::size_t sent_bytes) {
  Reply r;
  r.body = json::dumps(value);
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.stall_after = sent_bytes;
  return r;
}

std::string small_wav(double seconds) {
  const int rate = 24000;
  // The default 0.25 s gives 6000 frames, thus 12000 data bytes; a fraction of a frame is dropped.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of the 44-byte header plus the data,
  // 12036 for the default length.
  put_le(out, 36 + frames * 2, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate, 4);
  // Bytes per second, then bytes per frame, then bits per sample; for 16-bit mono these follow
  // from the rate as rate * 2, 2 and 16, and must change together with the format.
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, frames * 2, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // A 440 Hz tone with a peak of 8000, well inside the 16-bit range, so the cast can't overflow.
    // The cast to unsigned below keeps the two's complement bits.
    auto s = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * i / rate)));
    put_le(out, static_cast<std::uint16_t>(s), 2);
  }
  return out;
}

}  // namespace qvn::testing
