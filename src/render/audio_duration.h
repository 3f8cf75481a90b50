// How long a media file plays, as FFprobe reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "render/ffmpeg_runner.h"

namespace qvn::render {

// The first audio stream's own duration, else (no audio stream) the
// container's, in seconds. Never throws: a file that cannot be measured
// prints "Error probing audio: " + the reason and gives nullopt.
std::optional<double> get_audio_duration(std::string_view file_path, const std::string& ffprobe = ffprobe_exe());

}  // namespace qvn::render
