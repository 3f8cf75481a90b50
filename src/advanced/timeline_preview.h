// The timeline preview the shell shows before an advanced merge: the same
// preparation as the render (speed-ups only estimated), turned into a plain
// object of numbers, texts, lists and null.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "timeline/render_timeline.h"

namespace qvn::advanced {

// The plan as the reader-facing TimelinePreview: 13 keys, then 17 per cue
// and 11 per chunk, in a fixed order. Seconds are plain quotients of the
// integer positions. Reads only the plan.
json::Json _serialize_timeline_plan(const timeline::TimelinePlan& plan);

// Prepares the timeline of video_path and audio_segments for strategy
// ("freeze_frame", "frame_blend" or "rife"; the plan is the same for all
// three) in a private render workspace that is removed whatever happens,
// and returns its preview. Throws std::invalid_argument for "auto_speedup"
// or an empty strategy and for any other strategy name, before touching a
// file; the preparation's errors pass through.
json::Json build_render_timeline_preview(const std::string& video_path, const json::Json& audio_segments,
                                         const std::string& strategy, double tts_volume = 1.2,
                                         const std::optional<std::string>& prepared_cache = std::nullopt);

}  // namespace qvn::advanced
