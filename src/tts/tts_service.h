// Entries the action dispatcher calls for speech synthesis (cloud route).
#pragma once

#include <vector>

#include "base/json.h"
#include "cli/action.h"

namespace qvn::tts {

// "generate_single_tts"
json::Json run_single_tts_action(cli::ActionRun& run);
// "tts", "generate_batch_tts"
json::Json run_batch_tts_action(cli::ActionRun& run);

// The batch result: the results (as yielded on the cloud route, in task
// order on the local one), the success count, and the failure text and
// quota code the summary rules add; a local batch that failed whole also
// carries the first failed cue's error, code, detail and status.
json::Json summarize_batch(std::vector<json::Json> results, bool local = false);

}  // namespace qvn::tts
