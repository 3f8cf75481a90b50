// The one way the render steps run an FFmpeg encode or conversion: fixed
// options, the active profile's filter-thread cap, output captured, and a
// failure that names the operation with the last lines of FFmpeg's errors.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace qvn::render {

// The FFmpeg tools of the render steps, fixed on first use for the life of
// the process (a portable copy installed later is not picked up).
const std::string& ffmpeg_exe();
const std::string& ffprobe_exe();

// FFmpeg's error output as a short tail: decoded with U+FFFD for bad bytes,
// trimmed, split at every line boundary, the last max_lines joined by LF.
std::string error_tail(std::string_view error_output, std::size_t max_lines);

// A run that ended with a non-zero status (a signal as its negative number).
struct FfmpegCommandError : std::runtime_error {
  FfmpegCommandError(const std::string& message, int status) : std::runtime_error(message), status(status) {}
  int status;
};

// Whether this FFmpeg takes option values from files ("-/filter_complex
// FILE"); asked once per executable, by a tiny run. Older builds (5.1) do not.
bool ffmpeg_reads_option_files(const std::string& ffmpeg);

// Runs ffmpeg -hide_banner -nostdin -y [filter-thread cap] arguments... in
// cwd (empty: the backend's folder), without a time limit. A non-zero exit
// throws FfmpegCommandError: label + "失败 (exit " + status + "):\n" + the
// last 12 lines of standard error. A program that cannot start throws
// proc::SpawnError. Where this FFmpeg cannot read option files,
// "-/filter_complex FILE" is passed as "-filter_complex_script FILE" and
// "-/force_key_frames FILE" as "-force_key_frames" with the file's content
// (an option file that cannot be read throws paths::OsError).
proc::Result _run_ffmpeg_command(const std::vector<std::string>& arguments, std::string_view label,
                                 const std::string& cwd = {}, const std::string& ffmpeg = ffmpeg_exe());

}  // namespace qvn::render
