/*
 * Exports a copy of the source video with subtitles burned in and reports the outcome as JSON.
 * Every check on paths, mode, extension, segments and the style's type comes before the first
 * write, so those refusals leave nothing behind. The source is then copied into a scratch folder
 * beside the output, the subtitles are burned into that copy, and one rename puts it in place. The
 * action wrapper turns any standard exception into a failure object.
 */
#include "render/subtitle_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "render/render_service.h"
#include "render/subtitle_burn.h"

namespace qvn::render {

namespace {

namespace fs = std::filesystem;
using json::Json;

// Follows links and refuses directories, which a mere existence check would let through.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name's extension as a path suffix: from the last dot, unless that dot
// is its first or last character.
std::string suffix_of(const std::string& path) {
  const std::string name = paths::basename(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// The file's data, permission bits and access and modification times.
void copy_with_times(const std::string& from, const std::string& to) {
  files::copy_data(from, to);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw paths::OsError(errno, from);
  // The mask drops the file-type bits, which are part of st_mode but not of the permissions.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw paths::OsError(errno, to);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Done after the data is written, because writing would set a new modification time.
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw paths::OsError(errno, to);
}

}  // namespace

Json _load_segments(const std::string& ref_path) {
  Json doc = json::parse_file(ref_path);
  if (doc.is_object()) {
    auto segments = doc.find("segments");
    // An empty "segments" list is false and so gives way to "items"; a true value that is no list
    // is kept and fails the array check below.
    if (segments != doc.end() && !json::is_falsy(*segments)) {
      doc = Json(*segments);
    } else {
      auto items = doc.find("items");
      doc = items == doc.end() ? Json() : Json(*items);
    }
  }
  if (!doc.is_array()) throw std::invalid_argument("字幕文件必须包含 segments 数组。");
  Json kept = Json::array();
  for (Json& element : doc) {
    if (element.is_object()) kept.push_back(std::move(element));
  }
  if (kept.empty()) throw std::invalid_argument("没有可导出的字幕。");
  return kept;
}

Json export_subtitle_video(const std::string& input_path, const std::string& ref_path, const std::string& output_path,
                           const std::optional<std::string>& mode, const SubtitleStyle& subtitle_style) {
  const std::string source = paths::realpath(input_path);
  const std::string reference = paths::realpath(ref_path);
  // Resolving links means that the final rename replaces the file a link points to, not the link.
  const std::string target = paths::realpath(output_path);

  if (!is_regular_file(source)) throw std::invalid_argument("原视频文件不存在。");
  if (!is_regular_file(reference)) throw std::invalid_argument("字幕数据文件不存在。");
  // Equal resolved paths cover symbolic links; a hard link has a different path and needs the
  // comparison of the files themselves.
  if (target == source || outfile::same_file(source, target)) {
    throw std::invalid_argument("字幕导出不能覆盖原视频，请选择新的输出文件。");
  }
  const std::string mode_text = text::lower(text::strip(mode && !mode->empty() ? *mode : "burn"));
  if (mode_text != "burn") throw std::invalid_argument("仅字幕工作流只支持将翻译字幕烧录到原视频。");
  if (text::lower(suffix_of(target)) != ".mp4") throw std::invalid_argument("字幕成片仅支持导出 MP4。");

  const std::vector<SubtitleEvent> events = _subtitle_events_from_segments(_load_segments(reference));
  if (events.empty()) throw std::invalid_argument("字幕内容或时间轴为空。");

  Json style = json::is_falsy(subtitle_style) ? Json::object() : subtitle_style;
  if (!style.is_object()) throw std::invalid_argument("字幕样式必须是 JSON 对象。");
  // Asking for the export is the decision to burn, so an "enabled": false in the style is
  // overridden.
  style["enabled"] = true;

  const std::string folder = paths::dirname(target);
  paths::create_directories(folder, 0777);

  // Lies in the output's own folder because rename cannot cross file systems.
  const outfile::ScratchFolder work(folder, "subtitle-export");
  const std::string copy = (work / "output.mp4").string();
  // The burn overwrites its input, so it is given a copy and never the source.
  copy_with_times(source, copy);
  burn_subtitles_in_place(copy, events, style, /*allow_audio_transcode_fallback=*/true);
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < MIN_VIDEO_BYTES) {
    throw std::runtime_error("字幕视频导出失败：输出文件为空或不完整。");
  }
  // Replaces an existing output in a single step; up to here that file is untouched.
  if (std::rename(copy.c_str(), target.c_str()) != 0) throw paths::OsError(errno, copy, target);
  outfile::sweep_dead_runs(folder);

  Json result = Json::object();
  result["success"] = true;
  result["output"] = target;
  result["subtitle_mode"] = "burn";
  result["subtitle_count"] = events.size();
  result["audio_preserved"] = true;
  return result;
}

// Failures are returned, not thrown. The style is parsed before the export starts, so a bad style
// is reported ahead of a missing file, and a JSON null is refused here although the export itself
// would accept it.
json::Json run_export_subtitle_video_action(cli::ActionRun& run) {
  try {
    const cli::CliOptions& args = run.args;
    Json style = Json::object();
    if (!args.subtitle_style.empty()) {
      style = json::parse(args.subtitle_style);
      if (!style.is_object()) throw std::invalid_argument("字幕样式必须是 JSON 对象。");
    }
    return export_subtitle_video(args.input.value_or(""), args.ref.value_or(""), args.output.value_or(""),
                                 args.subtitle_mode, style);
  } catch (const std::exception& e) {
    Json result = Json::object();
    result["success"] = false;
    // Keeps long FFmpeg output from swelling the result object.
    result["error"] = text::cut(e.what(), 1200);
    return result;
  }
}

}  // namespace qvn::render
