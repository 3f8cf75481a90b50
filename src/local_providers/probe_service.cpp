#include "local_providers/probe_service.h"

#include <memory>
#include <stdexcept>

#include "local_providers/openai_compatible.h"

namespace qvn::local_providers {

json::Json run_test_local_provider_action(cli::ActionRun& run) {
  if (run.local_config == nullptr) {
    throw std::invalid_argument("test_local_provider needs the provider envelope (--local_provider_stdin)");
  }
  auto provider = std::make_unique<LocalOpenAIProvider>(*run.local_config);
  LocalOpenAIProvider& client = *provider;
  // The dispatcher closes the client once the action is over.
  run.local_provider = std::move(provider);
  return client.probe();
}

}  // namespace qvn::local_providers
