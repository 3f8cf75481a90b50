// Opening the client of the user's local chat server for a translation
// action. This build's default (local_chat_client.cpp) has no such client
// and reports it as unavailable.
#pragma once

#include <memory>

#include "local_providers/config.h"
#include "translation/llm.h"

namespace qvn::translation {

std::unique_ptr<LocalChatProvider> open_local_chat_provider(const local_providers::LocalProviderConfig& config);

}  // namespace qvn::translation
