// Entries the action dispatcher calls for rendering (render_service.cpp,
// merge_action.cpp, subtitle_export.cpp).
#pragma once

#include "base/json.h"
#include "cli/action.h"

namespace qvn::render {

// "combine_cue_audio"
json::Json run_combine_cue_audio_action(cli::ActionRun& run);
// "render_timeline_preview"
json::Json run_render_timeline_preview_action(cli::ActionRun& run);
// "merge", "merge_video"
json::Json run_merge_action(cli::ActionRun& run);
// "export_subtitle_video" (render/subtitle_export.cpp)
json::Json run_export_subtitle_video_action(cli::ActionRun& run);

}  // namespace qvn::render
