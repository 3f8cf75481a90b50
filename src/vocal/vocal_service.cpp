#include "vocal/vocal_service.h"

#include <stdexcept>

namespace qvn::vocal {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("vocal separation is not available in this build"); }
}  // namespace

json::Json run_vocal_separation_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::vocal
