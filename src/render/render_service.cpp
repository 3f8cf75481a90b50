#include "render/render_service.h"

namespace qvn::render {

namespace {
[[noreturn]] void unavailable() { cli::subsystem_unavailable("rendering"); }
}  // namespace

json::Json run_combine_cue_audio_action(cli::ActionRun&) { unavailable(); }
json::Json run_render_timeline_preview_action(cli::ActionRun&) { unavailable(); }
json::Json run_export_subtitle_video_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::render
