#include "tts/tts_service.h"

namespace qvn::tts {

namespace {
[[noreturn]] void unavailable() { cli::subsystem_unavailable("speech synthesis"); }
}  // namespace

json::Json run_single_tts_action(cli::ActionRun&) { unavailable(); }
json::Json run_batch_tts_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::tts
