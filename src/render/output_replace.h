// Moving a finished video over its destination while a player, a scanner
// or a preview may briefly hold it: bounded retries with growing waits,
// then one fixed message the shell shows as it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/output_file.h"

namespace qvn::render {

// The whole error message when the destination stays busy, and the marker
// callers look for before wrapping an error in a prefix of their own (a
// text containing it is re-raised as exactly this).
inline constexpr const char* OUTPUT_FILE_BUSY_MESSAGE =
    "输出文件被其他程序占用，请关闭正在播放该视频的播放器/文件夹预览后重试";

// "_" + stem + suffix in the folder of the absolute output path (nothing is
// created): /m/trip.mp4 gives /m/_trip_render_tmp.mp4.
std::string _temp_output_path(std::string_view output_path, std::string_view suffix = "_render_tmp.mp4");

// The rename step: 0 on success, else the error number.
using RenameCall = std::function<int(const std::string& from, const std::string& to)>;
int system_rename(const std::string& from, const std::string& to);

// Whether a failed rename can mean that another program holds the file.
bool rename_error_can_mean_busy(int error_number);

// Renames src over dst in one step. A failure that can mean busy is logged
// ("[label] Output file busy, retrying (k/6) ... <error>") and retried after
// 0.5 x k seconds; after the sixth, std::runtime_error with exactly
// OUTPUT_FILE_BUSY_MESSAGE. Any other failure (a missing source, no
// permission) throws its own paths::OsError at once. src stays in place
// when it fails. Returns true.
bool _replace_with_retry(const std::string& src, const std::string& dst, std::string_view label = "Output",
                         Clock& clock = system_clock(), const RenameCall& rename = system_rename);

// Commits a pending output with the same bounded retry as its rename.
void commit_with_retry(outfile::PendingOutput& output, std::string_view label, Clock& clock = system_clock(),
                       const RenameCall& rename = system_rename);

// Whether FFmpeg's error output says MP4 refused a copied audio stream (any
// of four phrases, in any letter case). Deliberately narrow: other failures
// must surface as themselves.
bool _is_mp4_audio_copy_mux_error(std::string_view stderr_text);

}  // namespace qvn::render
