/*
 * Answers chat-completion requests with canned or computed replies, so that a translator can be
 * tested without a real model. Each POST to a known path goes through the checks in handle, is
 * recorded, and is then answered from the model's script or, once that runs out, by the responder.
 * The default responder recognises batch and single-text prompts by their layout and echoes the
 * source text behind a tag. One mutex guards the script, attempt and call records, because
 * requests arrive while the test thread configures and reads the service.
 */
#include "testing/fake_chat.h"

#include <chrono>
#include <utility>

namespace qvn::testing {

namespace {

// A steady clock never jumps backwards, so differences between call times are reliable; the value
// itself is no time of day.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Folds only ASCII letters, which suits HTTP header names and does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Reply refusal(int status, std::string_view why) {
  return Reply::json(json::Json{{"error", {{"message", std::string(why)}}}}, status);
}

}  // namespace

std::string ChatCall::message(std::string_view role) const {
  if (!payload.is_object() || !payload.contains("messages") || !payload["messages"].is_array()) return "";
  for (const auto& m : payload["messages"]) {
    // A message with the right role but content that is not a string is passed over, and the
    // search goes on to the next one.
    if (m.is_object() && m.value("role", "") == role && m.contains("content") && m["content"].is_string()) {
      return m["content"].get<std::string>();
    }
  }
  return "";
}

std::optional<std::string> ChatCall::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The content may be any JSON value, so a test can also send null or a number where a client
// expects a string.
json::Json chat_reply_json(const json::Json& content) {
  return json::Json{{"id", "chatcmpl-fake"},
                    {"object", "chat.completion"},
                    {"choices", json::Json::array({json::Json{
                                    {"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", "stop"}}})}};
}

Reply chat_content(const json::Json& content) { return Reply::json(chat_reply_json(content)); }

Reply chat_slow(double seconds, const json::Json& content) {
  Reply r = chat_content(content);
  r.delay_before_head = seconds;
  return r;
}

Reply chat_closed() {
  Reply r;
  r.close_without_reply = true;
  return r;
}

// The array must stand on one line after the last newline: "Translate:\n[\"a\"]" gives ["a"]. A
// message without a newline, a last line that does not parse, or JSON that is no array gives
// nullopt.
std::optional<json::Json> batch_input(const ChatCall& call) {
  const std::string user = call.message("user");
  const std::size_t lf = user.rfind('\n');
  if (lf == std::string::npos) return std::nullopt;
  try {
    json::Json input = json::parse(std::string_view(user).substr(lf + 1));
    if (input.is_array()) return input;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> single_text(const ChatCall& call) {
  const std::string user = call.message("user");
  constexpr std::string_view kHead = "\n\nText: ";
  const std::size_t start = user.find(kHead);
  // Takes the last blank line, so the text may contain blank lines itself: "Do\n\nText: hi\n\nEnd"
  // gives "hi". If the only blank line is the one in the head, end equals start, and the check
  // below prevents an unsigned underflow.
  const std::size_t end = user.rfind("\n\n");
  if (start == std::string::npos || end == std::string::npos || end < start + kHead.size()) return std::nullopt;
  return user.substr(start + kHead.size(), end - start - kHead.size());
}

ChatResponder echo_translator(std::string tag) {
  return [tag = std::move(tag)](const ChatCall& call) {
    // The batch form is tried first. An input of ["a", {"src": "b"}] comes back as ["T:a", "T:b"]
    // with the default tag.
    if (auto input = batch_input(call)) {
      json::Json out = json::Json::array();
      for (const auto& item : *input) {
        const json::Json& src = item.is_object() ? item["src"] : item;
        out.push_back(tag + (src.is_string() ? src.get<std::string>() : src.dump()));
      }
      // The array is sent as a string, since the content of a chat message is text that the client
      // parses itself.
      return chat_content(json::dumps(out));
    }
    if (auto text = single_text(call)) return chat_content(tag + *text);
    return chat_content("brief");
  };
}

FakeChatService::FakeChatService(std::string credential)
    : credential_(std::move(credential)), responder_(echo_translator()) {
  for (std::string_view path : kPaths) {
    // The handler keeps a pointer to this object, which is why copying is deleted. The server is
    // the last member and so is destroyed first, while the state its handler uses still exists.
    server_.on("POST", std::string(path), [this](const RecordedRequest& r) { return handle(r); });
  }
}

std::string FakeChatService::url(std::string_view path) const { return server_.url(path); }

void FakeChatService::set_credential(std::string credential) {
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
}

// Replaces the model's script but not its attempt count. After two accepted calls, a new script
// continues at replies[2].
void FakeChatService::script(const std::string& model, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[model] = std::move(replies);
}

void FakeChatService::set_responder(ChatResponder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<ChatCall> FakeChatService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeChatService::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

// Resetting the attempts makes existing scripts play again from their first reply. Scripts,
// credential and responder are kept.
void FakeChatService::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  attempts_.clear();
  server_.clear_requests();
}

// Checks the credential, then the content type, then the body, and the first failure decides the
// status. A refused call returns before the bookkeeping, so it uses up no scripted reply.
Reply FakeChatService::handle(const RecordedRequest& request) {
  ChatCall call;
  call.time = steady_seconds();
  call.path = request.path;
  call.headers = request.headers;
  call.body = request.body;
  call.connection = request.remote_port;

  std::unique_lock lock(mutex_);
  if (request.header("Authorization") != "Bearer " + credential_) return refusal(401, "invalid credential");
  const auto type = request.header("Content-Type");
  // Only the start is compared, so "application/json; charset=utf-8" passes.
  if (!type || type->rfind("application/json", 0) != 0) return refusal(415, "expected application/json");
  try {
    call.payload = json::parse(request.body);
  } catch (const std::exception&) {
    return refusal(400, "body is not JSON");
  }
  if (!call.payload.is_object() || !call.payload.contains("model") || !call.payload["model"].is_string()) {
    return refusal(400, "no model");
  }
  call.model = call.payload["model"].get<std::string>();
  // The first accepted call of a model is attempt 0. With two scripted replies, attempts 0 and 1
  // use them and attempt 2 reaches the responder.
  call.attempt = attempts_[call.model]++;
  calls_.push_back(call);
  if (auto it = scripts_.find(call.model);
      it != scripts_.end() && static_cast<std::size_t>(call.attempt) < it->second.size()) {
    return it->second[static_cast<std::size_t>(call.attempt)];
  }
  // The responder is copied and the lock released before it runs, so it may call back into this
  // service or take its time without blocking others, and set_responder can replace the original
  // meanwhile.
  ChatResponder responder = responder_;
  lock.unlock();
  return responder(call);
}

}  // namespace qvn::testing
