#include "vocal/vocal_service.h"

namespace qvn::vocal {

namespace {
[[noreturn]] void unavailable() { cli::subsystem_unavailable("vocal separation"); }
}  // namespace

json::Json run_vocal_separation_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::vocal
