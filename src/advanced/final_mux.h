// The last FFmpeg run of an advanced merge: the rendered picture (copied)
// and the master speech track (to AAC), with the background music mixed
// under the speech through a limiter when it is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvn::advanced {

// The FFmpeg arguments (after the runner's prefix) of the mux. Music is used
// when bgm_path is non-empty and names a regular file; its gain is
// max(0, bgm_volume).
std::vector<std::string> mux_master_audio_arguments(const std::string& video_path, const std::string& audio_path,
                                                    const std::string& output_path,
                                                    const std::optional<std::string>& bgm_path, double bgm_volume);

// Writes output_path (resolved against the current folder, as given).
// Throws the runner's "最终音画封装失败 (exit ...)" error when FFmpeg fails.
void _mux_master_audio(const std::string& video_path, const std::string& audio_path, const std::string& output_path,
                       const std::optional<std::string>& bgm_path = std::nullopt, double bgm_volume = 0.3);

}  // namespace qvn::advanced
