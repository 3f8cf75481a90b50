// A stand-in for the client of a user's local chat server: answers the
// translator in-process from a queue, then a responder (by default the echo
// translator of fake_chat.h), and records what it was handed.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "local_providers/config.h"
#include "translation/llm.h"

namespace qvn::testing {

// A validated "llm" envelope with these values (and a custom header).
local_providers::LocalProviderConfig local_llm_config(const std::string& model = "local-model",
                                                      const std::string& api_key = "sk-local-SECRET-1",
                                                      const std::string& header_value = "cookie-SECRET-2");

class FakeLocalChatProvider : public translation::LocalChatProvider {
 public:
  using Responder = std::function<json::Json(const json::Json& payload)>;

  explicit FakeLocalChatProvider(local_providers::LocalProviderConfig config = local_llm_config());

  const local_providers::LocalProviderConfig& config() const override { return config_; }
  json::Json chat_completions(const json::Json& payload) override;
  void close() override { ++closes; }

  // The next call returns this reply (already decoded).
  void enqueue(json::Json reply);
  // The next call throws this error.
  void enqueue_error(std::exception_ptr error);
  // The next call answers with this message content.
  void enqueue_content(const json::Json& content);

  Responder responder;
  std::vector<json::Json> payloads;
  int closes = 0;

 private:
  local_providers::LocalProviderConfig config_;
  std::deque<std::pair<std::optional<json::Json>, std::exception_ptr>> queue_;
};

}  // namespace qvn::testing
