#include "asr/asr_service.h"

namespace qvn::asr {

namespace {
[[noreturn]] void unavailable() { cli::subsystem_unavailable("speech recognition"); }
}  // namespace

json::Json run_asr_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::asr
