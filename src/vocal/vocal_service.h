// Entries the action dispatcher calls for vocal separation.
#pragma once

#include "base/json.h"
#include "cli/action.h"

namespace qvn::vocal {

// "vocal_separation": the stems of --input (a video's audio track first
// extracted into the working folder, --output/.cache or the runtime cache)
// as a result object; every failure becomes a failure result.
json::Json run_vocal_separation_action(cli::ActionRun& run);

}  // namespace qvn::vocal
