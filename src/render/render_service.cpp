#include "render/render_service.h"

#include <stdexcept>

namespace qvn::render {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("rendering is not available in this build"); }
}  // namespace

json::Json run_combine_cue_audio_action(cli::ActionRun&) { unavailable(); }
json::Json run_render_timeline_preview_action(cli::ActionRun&) { unavailable(); }
json::Json run_merge_action(cli::ActionRun&) { unavailable(); }
json::Json run_export_subtitle_video_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::render
