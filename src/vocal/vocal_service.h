// Entries the action dispatcher calls for vocal separation. This build's default
// implementation (vocal_service.cpp) reports the subsystem as unavailable.
#pragma once

#include "base/json.h"
#include "cli/action.h"

namespace qvn::vocal {

// "vocal_separation"
json::Json run_vocal_separation_action(cli::ActionRun& run);

}  // namespace qvn::vocal
