// A fake OpenAI-compatible chat-completion service on loopback, for the
// translator and its passes: checks the bearer credential and the content
// type, parses the body, answers from a script per (model, attempt) and
// otherwise from a responder (by default an echo translator), and records
// every call with its model, arrival time and connection.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testing/fake_http.h"

namespace qvn::testing {

struct ChatCall {
  std::string path;
  http::Headers headers;
  std::string body;
  json::Json payload;  // the parsed body (null when it was no JSON)
  std::string model;
  int attempt = 0;     // index among the accepted calls for this model
  double time = 0;     // steady-clock seconds at arrival
  int connection = 0;  // the client's port: equal values, one connection
  // Content of the first message with this role ("" when none).
  std::string message(std::string_view role) const;
  std::optional<std::string> header(std::string_view name) const;
};

// 200 with {"choices": [{"message": {"role": "assistant", "content": ...}}]}.
json::Json chat_reply_json(const json::Json& content);
Reply chat_content(const json::Json& content);
// Answers nothing for `seconds`, then the content.
Reply chat_slow(double seconds, const json::Json& content);
Reply chat_closed();

// The JSON input of a batch request (the last line of its user message).
std::optional<json::Json> batch_input(const ChatCall& call);
// The text of a single-text request.
std::optional<std::string> single_text(const ChatCall& call);

using ChatResponder = std::function<Reply(const ChatCall&)>;
// Batch requests: a JSON array of tag + each source text ("src" of an
// item); single texts: tag + the text; anything else: "brief".
ChatResponder echo_translator(std::string tag = "T:");

class FakeChatService {
 public:
  static constexpr std::string_view kPaths[] = {"/v1/chat/completions", "/proxy/llm", "/chat/completions"};

  explicit FakeChatService(std::string credential = "sk-test");
  FakeChatService(const FakeChatService&) = delete;
  FakeChatService& operator=(const FakeChatService&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "") const;
  // The bearer value a call must carry; other calls get 401.
  void set_credential(std::string credential);
  // Attempt n of model gets replies[n]; later attempts go to the responder.
  void script(const std::string& model, std::vector<Reply> replies);
  void set_responder(ChatResponder responder);

  // Accepted calls only (those that passed the checks), in arrival order.
  std::vector<ChatCall> calls() const;
  std::size_t call_count() const;
  // Everything that reached the server, refused calls included.
  std::size_t request_count() const { return server_.request_count(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void clear();

 private:
  Reply handle(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::string credential_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::map<std::string, int> attempts_;
  ChatResponder responder_;
  std::vector<ChatCall> calls_;
  FakeHttpServer server_;
};

}  // namespace qvn::testing
