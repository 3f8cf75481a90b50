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

// The batch result of the cloud route: the results as yielded, the success
// count, and the failure text and quota code the summary rules add.
json::Json summarize_batch(std::vector<json::Json> results);

}  // namespace qvn::tts
