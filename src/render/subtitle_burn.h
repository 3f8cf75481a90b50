// Burning subtitles: whether a merge burns them, events from dubbed
// segments, the ass filter text for a renderer's own final encode, and a
// re-encode of a finished file with the subtitles drawn on top.
//
// The ASS file always reaches FFmpeg by its bare name, with FFmpeg run in
// the folder that holds it, so no path ever stands inside a filter string.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "render/ffmpeg_runner.h"
#include "render/subtitle_ass.h"

namespace qvn::render {

// A finished video smaller than this counts as missing.
inline constexpr long long MIN_VIDEO_BYTES = 1024;

// True when the style is set, its "enabled" is true, and some segment has
// text that is not blank. Throws std::invalid_argument for a segment that is
// no object or a true "text" that is no string.
bool _subtitles_enabled(const SubtitleStyle& style, const json::Json& segments);

// One event (start, end, trimmed text) per segment with text, in order:
// "start" defaults to 0; without "end" (or with a null one) the event lasts
// "duration" seconds when that is true, else 2. Nothing is sorted or
// clamped. Throws std::invalid_argument for values that are no numbers.
std::vector<SubtitleEvent> _subtitle_events_from_segments(const json::Json& segments);

// Writes "_timeline_subtitles.ass" into work_dir on the display canvas of
// video_path and returns "ass=_timeline_subtitles.ass"; the caller's final
// encode uses it as (part of) its video filter and runs in work_dir.
std::string _prepare_timeline_subtitle_filter(const std::string& video_path, const std::vector<SubtitleEvent>& events,
                                              const SubtitleStyle& subtitle_style, const std::string& work_dir);

// Re-encodes video_path with the subtitles drawn on (H.264 at quality 18
// with the render profile, audio copied) in a private folder beside it and
// moves the result over it (busy retries as _replace_with_retry). When
// MP4 refuses the copied audio and allow_audio_transcode_fallback is set,
// encodes once more with AAC at 192 kbit/s. Throws std::runtime_error
// "字幕烧录失败 (exit N):\n" + the last 8 lines of FFmpeg's errors when no
// usable file comes out; the video is then untouched.
bool burn_subtitles_in_place(const std::string& video_path, const std::vector<SubtitleEvent>& events,
                             const SubtitleStyle& subtitle_style, bool allow_audio_transcode_fallback = false,
                             const std::string& ffmpeg = ffmpeg_exe());

}  // namespace qvn::render
