// The backend's own media services: a video's duration, picture size and
// codecs from one FFprobe run, and re-encoding to H.264/AAC with one FFmpeg
// run. Both answer with a result object; every failure becomes
// {"success": false, "error": ...}.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace qvn::cli {

// {"success": true, "info": VideoInfo} from FFprobe's JSON of the file.
json::Json analyze_video(const std::optional<std::string>& file_path, const std::string& ffprobe_exe);

// The VideoInfo that FFprobe's document implies ("duration", "width",
// "height", "video_codec", "audio_codec"); throws std::runtime_error naming
// the member that is missing or does not convert.
json::Json video_info_from_probe(const json::Json& probe);

// {"success": true, "output": output_path as given}. The encode goes to a
// temporary file beside the output, renamed into place only on success, so
// a failed run leaves an existing output untouched and no partial file
// (outfile::PendingOutput). An output that is the input file itself is
// refused before FFmpeg starts.
json::Json transcode_video(const std::optional<std::string>& input_path,
                           const std::optional<std::string>& output_path, const std::string& ffmpeg_exe);

}  // namespace qvn::cli
