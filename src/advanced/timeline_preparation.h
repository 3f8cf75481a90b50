// The one preparation that both the advanced merge and the timeline preview
// run: dubbed segments kept inside the source, their speech prepared as
// exact PCM (from the prepared-audio cache when possible) and measured,
// overlong speech sped up by at most a tenth, and the authoritative plan.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "timeline/render_timeline.h"

namespace qvn::advanced {

struct PreparedTimeline {
  timeline::TimelinePlan plan;
  // Cue index to its prepared 44.1 kHz stereo float WAV: a cache entry,
  // work_dir/cue_NNNNN.wav or, after a speed-up, work_dir/cue_NNNNN_tempo.wav.
  std::map<std::int64_t, std::string> prepared_audio;
  // The segments that became cues, unchanged, in timeline order (entry i is
  // cue i).
  std::vector<json::Json> retained_segments;
};

// Builds the plan of audio_segments (a JSON array of DubbedSegment objects)
// on video_path. With apply_speedup the planned speed-ups are rendered with
// FFmpeg and re-measured; without it (the preview) the lengths are only
// estimated by division. cache_dir names the PreparedAudioCache folder.
// Throws std::runtime_error with the user-facing texts ("TTS 音频不存在: ",
// "字幕片段没有可用画面区间: cue=", "没有位于视频范围内的有效配音片段"),
// std::invalid_argument for a list that is not an array of objects, a
// "start" that is no number and the planner's refusals (overlapping cues).
PreparedTimeline _prepare_advanced_timeline(const std::string& video_path, const json::Json& audio_segments,
                                            const std::string& work_dir, double tts_volume,
                                            bool apply_speedup = true,
                                            const std::optional<std::string>& cache_dir = std::nullopt);

// The same after the source was probed: video_duration is the picture's
// length in seconds and cache_dir a folder that _ensure_prepared_cache
// accepted (or none).
PreparedTimeline prepare_timeline_on_source(double video_duration, const json::Json& audio_segments,
                                            const std::string& work_dir, double tts_volume, bool apply_speedup,
                                            const std::optional<std::string>& cache_dir);

}  // namespace qvn::advanced
