// Entries the action dispatcher calls for translation. This build's default
// implementation (translation_service.cpp) reports the subsystem as unavailable.
#pragma once

#include "base/json.h"
#include "cli/action.h"

namespace qvn::translation {

// "translate", "translate_text"
json::Json run_translate_action(cli::ActionRun& run);
// "compress_translation"
json::Json run_compress_translation_action(cli::ActionRun& run);
// "build_translation_context", "translation_context"
json::Json run_translation_context_action(cli::ActionRun& run);

}  // namespace qvn::translation
