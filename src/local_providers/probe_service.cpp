#include "local_providers/probe_service.h"

namespace qvn::local_providers {

namespace {
[[noreturn]] void unavailable() { cli::subsystem_unavailable("the local provider probe"); }
}  // namespace

json::Json run_test_local_provider_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::local_providers
