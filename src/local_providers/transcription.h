// Local recognition through the user's OpenAI-compatible transcription
// service: one multipart request asking for segment timestamps, the reply
// checked all-or-nothing and turned into recognition segments.
#pragma once

#include <string>

#include "base/json.h"
#include "local_providers/openai_compatible.h"

namespace qvn::local_providers {

// The language code sent for a source-language label the configuration
// leaves open: the catalogue code's base language ("es" for "Spanish (Latin
// America)"), a label that is itself a tag reduced the same way ("fr" for
// "fr-CA"), else "" (no language is sent).
std::string default_openai_asr_language(const std::string& label);

// The segments of the audio file: [{"start", "end", "text"[, "speaker"],
// "index"}], times rounded half-even to 3 decimals. Every failure is a
// LocalProviderError; nothing is returned in part.
json::Json transcribe(LocalOpenAIProvider& provider, const std::string& audio_path, const std::string& language = "");

// The checks and conversion of a decoded reply, as transcribe applies them.
json::Json segments_from_reply(const json::Json& reply, const Secrets& secrets);

}  // namespace qvn::local_providers
