// The client of one user-managed inference service: chat completions, the
// connection probe, and (built on the same client) transcription and
// clone speech. Built from a validated configuration; sends nothing until
// an operation is called.
#pragma once

#include <array>
#include <string_view>

#include "base/json.h"
#include "cli/action.h"
#include "local_providers/config.h"
#include "local_providers/http_client.h"

namespace qvn::local_providers {

// The chat-completion request keys passed on; every other key is dropped.
inline constexpr std::array<std::string_view, 11> CHAT_REQUEST_KEYS = {
    "frequency_penalty", "max_tokens", "messages", "model",  "presence_penalty", "response_format",
    "seed",              "stop",       "stream",   "temperature", "top_p"};

inline constexpr std::size_t PROBE_MAX_MODELS = 200;
inline constexpr std::size_t PROBE_MAX_MODEL_CHARS = 256;

class LocalOpenAIProvider : public cli::LocalProviderClient {
 public:
  explicit LocalOpenAIProvider(LocalProviderConfig config);

  const LocalProviderConfig& config() const { return http_.config(); }
  LocalHttpClient& http() { return http_; }

  // Closes the HTTP client's connections.
  void close() override;

  // One POST to "chat/completions" with the known keys of payload, "model"
  // the configured model and "stream" false. Returns the decoded reply,
  // unaltered, once choices[0].message.content is a text that echoes no
  // configured credential. Failures are LocalProviderError.
  json::Json chat_completions(const json::Json& payload);

  // One GET of the model list (or, for qvn_tts_v1, of the capabilities
  // document below the synthesis endpoint): {"success": true, "stage",
  // "protocol", "models", "configured_model_available"[,
  // "language_capability"]}. Failures are LocalProviderError.
  json::Json probe();

  // The URL probe() asks.
  std::string probe_url() const;

 private:
  LocalHttpClient http_;
};

}  // namespace qvn::local_providers
