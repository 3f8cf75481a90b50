/*
 * Builds a provider config by way of the real envelope reader, and answers chat completions
 * in-process without a connection. A call is recorded first, then takes the oldest queued reply or
 * error, and falls back to the responder when the queue is empty.
 */
#include "testing/fake_local_chat.h"

#include <sstream>
#include <utility>

#include "testing/fake_chat.h"

namespace qvn::testing {

local_providers::LocalProviderConfig local_llm_config(const std::string& model, const std::string& api_key,
                                                      const std::string& header_value) {
  json::Json envelope = {
      {"schema_version", 1},
      {"stage", "llm"},
      {"provider",
       {{"base_url", "http://127.0.0.1:9/v1"},
        {"model", model},
        {"api_key", api_key},
        {"headers", {{"X-Local-Auth", header_value}}}}}};
  // Goes through read_local_provider_config rather than filling the struct, so a test config
  // passes the same checks as a user's envelope.
  std::istringstream in(json::dumps(envelope));
  return local_providers::read_local_provider_config(in, "llm");
}

FakeLocalChatProvider::FakeLocalChatProvider(local_providers::LocalProviderConfig config)
    : config_(std::move(config)) {
  // The echo translator is built once and kept in the closure. It answers with an HTTP reply, so
  // the body is parsed back to JSON; of the ChatCall only the payload is set.
  responder = [echo = echo_translator()](const json::Json& payload) {
    ChatCall call;
    call.payload = payload;
    return json::parse(echo(call).body);
  };
}

json::Json FakeLocalChatProvider::chat_completions(const json::Json& payload) {
  // Recorded before an answer is chosen, so a call that ends in an exception is in payloads too.
  payloads.push_back(payload);
  if (!queue_.empty()) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    // The entry is already off the queue, so the call after a thrown error gets the next one. A
    // null pointer here means the reply is set, because the enqueue methods fill exactly one of
    // the two.
    if (next.second) std::rethrow_exception(next.second);
    return *next.first;
  }
  return responder(payload);
}

void FakeLocalChatProvider::enqueue(json::Json reply) { queue_.push_back({std::move(reply), nullptr}); }

void FakeLocalChatProvider::enqueue_error(std::exception_ptr error) { queue_.push_back({std::nullopt, error}); }

void FakeLocalChatProvider::enqueue_content(const json::Json& content) { enqueue(chat_reply_json(content)); }

}  // namespace qvn::testing
