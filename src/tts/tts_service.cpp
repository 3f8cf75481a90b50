#include "tts/tts_service.h"

#include <stdexcept>

namespace qvn::tts {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("speech synthesis is not available in this build"); }
}  // namespace

json::Json run_single_tts_action(cli::ActionRun&) { unavailable(); }
json::Json run_batch_tts_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::tts
