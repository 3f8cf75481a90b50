// Which FFmpeg and FFprobe executables to start: the portable copies beside
// the backend when present, else the bare names (resolved through PATH).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvn::runtime {

// The folder holding the running backend executable, links resolved.
const std::filesystem::path& backend_dir();
std::filesystem::path ffmpeg_bin_dir();

std::string get_ffmpeg_exe();
std::string get_ffprobe_exe();

// The same tools fixed on first use for the life of the process (a
// portable copy installed later is not picked up).
const std::string& ffmpeg_exe();
const std::string& ffprobe_exe();

// FFmpeg's error output as a short tail: decoded with U+FFFD for bad bytes,
// trimmed, split at every line boundary, the last max_lines joined by LF.
std::string error_tail(std::string_view error_output, std::size_t max_lines);

}  // namespace qvn::runtime
