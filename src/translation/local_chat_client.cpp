#include "translation/local_chat_client.h"

namespace qvn::translation {

std::unique_ptr<LocalChatProvider> open_local_chat_provider(const local_providers::LocalProviderConfig&) {
  cli::subsystem_unavailable("the local chat client");
}

}  // namespace qvn::translation
