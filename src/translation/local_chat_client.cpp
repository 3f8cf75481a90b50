/*
 * Adapts LocalOpenAIProvider to the LocalChatProvider interface, so translator code can talk to
 * the local server through the abstract type; every call is forwarded unchanged, and the caller
 * owns the returned client.
 */
#include "translation/local_chat_client.h"

#include "local_providers/openai_compatible.h"

namespace qvn::translation {

namespace {

class LocalChatClient : public LocalChatProvider {
 public:
  explicit LocalChatClient(const local_providers::LocalProviderConfig& config) : provider_(config) {}
  const local_providers::LocalProviderConfig& config() const override { return provider_.config(); }
  json::Json chat_completions(const json::Json& payload) override { return provider_.chat_completions(payload); }
  void close() override { provider_.close(); }

 private:
  // Held by value, so the provider lives exactly as long as this adapter.
  local_providers::LocalOpenAIProvider provider_;
};

}  // namespace

std::unique_ptr<LocalChatProvider> open_local_chat_provider(const local_providers::LocalProviderConfig& config) {
  return std::make_unique<LocalChatClient>(config);
}

}  // namespace qvn::translation
