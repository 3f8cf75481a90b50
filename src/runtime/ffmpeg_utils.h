// Which FFmpeg and FFprobe executables to start: the portable copies beside
// the backend when present, else the bare names (resolved through PATH).
#pragma once

#include <filesystem>
#include <string>

namespace qvn::runtime {

// The folder holding the running backend executable, links resolved.
const std::filesystem::path& backend_dir();
std::filesystem::path ffmpeg_bin_dir();

std::string get_ffmpeg_exe();
std::string get_ffprobe_exe();

}  // namespace qvn::runtime
