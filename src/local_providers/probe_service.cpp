#include "local_providers/probe_service.h"

#include <stdexcept>

namespace qvn::local_providers {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("the local provider probe is not available in this build"); }
}  // namespace

json::Json run_test_local_provider_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::local_providers
