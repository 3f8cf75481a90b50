// How long a media file plays, as FFprobe reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runtime/ffmpeg_utils.h"

namespace qvn::runtime {

// FFprobe's JSON of the file's format and streams. Throws std::runtime_error
// ("ffprobe error (see stderr output for detail)") when FFprobe fails, and
// json::ParseError when its output does not parse.
json::Json probe_media(std::string_view file_path, const std::string& ffprobe = ffprobe_exe());
// The container's "duration" in that JSON, read as a number (numeric text
// too); throws std::runtime_error naming what is missing or not a number.
double format_duration(const json::Json& probe);

// The first audio stream's own duration, else (no audio stream) the
// container's, in seconds. Never throws: a file that cannot be measured
// prints "Error probing audio: " + the reason and gives nullopt.
std::optional<double> get_audio_duration(std::string_view file_path, const std::string& ffprobe = ffprobe_exe());

}  // namespace qvn::runtime
