// Opening the client of the user's local chat server for a translation
// action.
#pragma once

#include <memory>

#include "local_providers/config.h"
#include "translation/llm.h"

namespace qvn::translation {

// The translator's view of a local_providers::LocalOpenAIProvider built
// from config; the dispatcher closes it after the action.
std::unique_ptr<LocalChatProvider> open_local_chat_provider(const local_providers::LocalProviderConfig& config);

}  // namespace qvn::translation
