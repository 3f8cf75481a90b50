#include "asr/asr_service.h"

#include <stdexcept>

namespace qvn::asr {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("speech recognition is not available in this build"); }
}  // namespace

json::Json run_asr_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::asr
