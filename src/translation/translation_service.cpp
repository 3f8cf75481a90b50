#include "translation/translation_service.h"

#include <stdexcept>

namespace qvn::translation {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("translation is not available in this build"); }
}  // namespace

json::Json run_translate_action(cli::ActionRun&) { unavailable(); }
json::Json run_compress_translation_action(cli::ActionRun&) { unavailable(); }
json::Json run_translation_context_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::translation
