// Entries the action dispatcher calls for the local provider probe. This build's default
// implementation (probe_service.cpp) reports the subsystem as unavailable.
#pragma once

#include "base/json.h"
#include "cli/action.h"

namespace qvn::local_providers {

// "test_local_provider"
json::Json run_test_local_provider_action(cli::ActionRun& run);

}  // namespace qvn::local_providers
