// The entry the action dispatcher calls for the local provider probe.
#pragma once

#include "base/json.h"
#include "cli/action.h"

namespace qvn::local_providers {

// "test_local_provider": the probe of the run's configured service. Without
// an envelope (cloud mode) it fails before any request is made.
json::Json run_test_local_provider_action(cli::ActionRun& run);

}  // namespace qvn::local_providers
