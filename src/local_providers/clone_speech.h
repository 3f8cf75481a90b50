// The client side of the "QVN TTS v1" clone-speech protocol: one multipart
// request with the text and a reference recording, the answer's audio
// written crash-safely.
#pragma once

#include <optional>
#include <string>

#include "local_providers/openai_compatible.h"

namespace qvn::local_providers {

// Synthesises text (sent untrimmed) in the voice of the reference file into
// output_path. reference_name is the file name the service receives for the
// reference (empty: the reference file's own name). On return the audio is
// complete at output_path; failures are LocalProviderError, except that a
// file-system failure of the write passes unchanged.
void synthesize(LocalOpenAIProvider& provider, const std::string& text, const std::string& output_path,
                const std::string& language = "", const std::string& prompt_text = "",
                const std::optional<std::string>& reference_audio_path = std::nullopt,
                const std::string& reference_name = "");

// content written to a new "<name>.<random>.tmp" beside path (created
// exclusively, mode 0600), synced and renamed over path; the temporary is
// removed when anything fails. The parent folders are made first.
void atomic_write(const std::string& path, std::string_view content);

}  // namespace qvn::local_providers
