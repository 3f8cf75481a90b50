// The subtitle-only export: the translated subtitles burned into a copy of
// the source video, whose own audio stays. The source is never modified;
// the output changes only in one final rename.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "cli/action.h"
#include "render/subtitle_ass.h"

namespace qvn::render {

// The segment objects of a segment file: an array, or an object whose
// "segments" (when true, else "items") holds it; non-objects are dropped.
// Throws std::invalid_argument "字幕文件必须包含 segments 数组。" or
// "没有可导出的字幕。", or the read or parse error.
json::Json _load_segments(const std::string& ref_path);

// Refuses (std::invalid_argument, Chinese text) a missing source or segment
// file, an output that is the source, a mode other than "burn", an output
// that is not .mp4 and a file without subtitle events. Returns {"success",
// "output" (resolved), "subtitle_mode", "subtitle_count", "audio_preserved"}.
json::Json export_subtitle_video(const std::string& input_path, const std::string& ref_path,
                                 const std::string& output_path, const std::optional<std::string>& mode = std::nullopt,
                                 const SubtitleStyle& subtitle_style = json::Json());

}  // namespace qvn::render
