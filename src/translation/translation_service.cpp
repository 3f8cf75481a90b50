#include "translation/translation_service.h"

namespace qvn::translation {

namespace {
[[noreturn]] void unavailable() { cli::subsystem_unavailable("translation"); }
}  // namespace

json::Json run_translate_action(cli::ActionRun&) { unavailable(); }
json::Json run_compress_translation_action(cli::ActionRun&) { unavailable(); }
json::Json run_translation_context_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::translation
