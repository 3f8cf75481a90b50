// Entries the action dispatcher calls for speech recognition. This build's default
// implementation (asr_service.cpp) reports the subsystem as unavailable.
#pragma once

#include "base/json.h"
#include "cli/action.h"

namespace qvn::asr {

// "asr", "test_asr"
json::Json run_asr_action(cli::ActionRun& run);

}  // namespace qvn::asr
