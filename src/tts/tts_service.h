// Entries the action dispatcher calls for speech synthesis. This build's default
// implementation (tts_service.cpp) reports the subsystem as unavailable.
#pragma once

#include "base/json.h"
#include "cli/action.h"

namespace qvn::tts {

// "generate_single_tts"
json::Json run_single_tts_action(cli::ActionRun& run);
// "tts", "generate_batch_tts"
json::Json run_batch_tts_action(cli::ActionRun& run);

}  // namespace qvn::tts
