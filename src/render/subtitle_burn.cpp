/*
 * Turns dubbed segments into timed cues and has FFmpeg draw them on a video. Segments become
 * events in one pass. A caller then either takes a filter string for its own encode or lets the
 * burn run FFmpeg itself. Both routes probe the display size first, because the ASS file is laid
 * out on that canvas, and write the file before FFmpeg is started. The burn encodes into a private
 * folder, checks exit status and size, and only then replaces the video.
 */
#include "render/subtitle_burn.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/console.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "render/output_replace.h"
#include "render/render_profiles.h"

namespace qvn::render {

namespace {

using json::Json;

// Flushed line by line, so progress shows before a long FFmpeg run starts.
void log_line(const std::string& line) {
  console::print_line(line);
  console::flush();
}

const Json& segment_list(const Json& segments) {
  if (!segments.is_array()) throw std::invalid_argument("the segments are not a list");
  return segments;
}

// Null means the key is absent; a key holding JSON null gives a pointer to that null, so callers
// can treat the two differently.
const Json* member(const Json& segment, const char* key) {
  if (!segment.is_object()) throw std::invalid_argument("a segment is not an object");
  auto it = segment.find(key);
  return it == segment.end() ? nullptr : &*it;
}

// The segment's "text" trimmed; a false or absent value is empty.
std::string segment_text(const Json& segment) {
  const Json* text = member(segment, "text");
  if (!text || json::is_falsy(*text)) return {};
  if (!text->is_string()) throw std::invalid_argument("a segment's \"text\" is not a string");
  return text::strip(text->get_ref<const std::string&>());
}

// Size is checked beside the exit status because a run can end with 0 and still leave a stub: 1023
// bytes fail, 1024 pass.
bool usable_video(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size >= MIN_VIDEO_BYTES;
}

}  // namespace

// The style is judged first, so malformed segments go unnoticed while subtitles are off. The loop
// also stops at the first text and does not look at later segments.
bool _subtitles_enabled(const SubtitleStyle& style, const Json& segments) {
  if (json::is_falsy(style) || !style.is_object()) return false;
  auto enabled = style.find("enabled");
  // Truth is judged as in Python: the string "false" is not empty and so switches subtitles on,
  // while 0 does not.
  if (enabled == style.end() || json::is_falsy(*enabled)) return false;
  for (const Json& segment : segment_list(segments)) {
    if (!segment_text(segment).empty()) return true;
  }
  return false;
}

std::vector<SubtitleEvent> _subtitle_events_from_segments(const Json& segments) {
  std::vector<SubtitleEvent> events;
  for (const Json& segment : segment_list(segments)) {
    std::string text = segment_text(segment);
    if (text.empty()) continue;
    const Json* start_value = member(segment, "start");
    // Only an absent "start" becomes 0; an explicit null goes to py_float, which throws.
    const double start = start_value ? json::py_float(*start_value) : 0.0;
    const Json* end_value = member(segment, "end");
    double end;
    if (!end_value || end_value->is_null()) {
      const Json* duration = member(segment, "duration");
      // A duration of 0 is false and gives the default: start 2 with duration 0 ends at 4, with
      // duration 0.5 at 2.5.
      end = start + ((duration && !json::is_falsy(*duration)) ? json::py_float(*duration) : 2.0);
    } else {
      end = json::py_float(*end_value);
    }
    events.push_back({start, end, std::move(text)});
  }
  return events;
}

std::string _prepare_timeline_subtitle_filter(const std::string& video_path, const std::vector<SubtitleEvent>& events,
                                              const SubtitleStyle& subtitle_style, const std::string& work_dir) {
  const std::string ass_path = paths::join(work_dir, "_timeline_subtitles.ass");
  const auto [w, h] = _probe_display_dimensions(video_path);
  log_line(fmt::format("[Subtitles] Canvas {}x{}", w, h));
  build_ass_file(events, subtitle_style, ass_path, w, h);
  return "ass=_timeline_subtitles.ass";
}

bool burn_subtitles_in_place(const std::string& video_path, const std::vector<SubtitleEvent>& events,
                             const SubtitleStyle& subtitle_style, bool allow_audio_transcode_fallback,
                             const std::string& ffmpeg) {
  const std::string absolute = paths::abspath(video_path);
  std::string folder = paths::dirname(absolute);
  if (folder.empty()) folder = ".";
  // Beside the video, so the final rename stays on one file system; gone on
  // every exit, and after a killed run at the next burn in this folder.
  const outfile::ScratchFolder scratch(folder, "subtitles");
  // FFmpeg picks the container from this ending, so the result is MP4 even when the video is named
  // .mov.
  const std::string tmp_out = (scratch / "_burn_tmp.mp4").string();
  const std::string ass_path = (scratch / "_burn_subs.ass").string();

  const auto [w, h] = _probe_display_dimensions(video_path);
  log_line(fmt::format("[Subtitles] Canvas {}x{}", w, h));
  build_ass_file(events, subtitle_style, ass_path, w, h);

  std::vector<std::string> argv = {ffmpeg, "-y"};
  for (std::string& a : _render_filter_thread_args()) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-i", paths::media_arg(absolute), "-vf", "ass=_burn_subs.ass"});
  for (std::string& a : _render_video_encoder_args("18")) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-c:a", "copy", paths::media_arg(tmp_out)});

  proc::Options options;
  // The filter names the ASS file without a folder, so FFmpeg must run here; that is why input and
  // output are passed as absolute paths.
  options.cwd = scratch.path().string();
  // Keeps FFmpeg's errors apart in r.error, which the retry test and the failure message read.
  options.output = proc::Output::Separate;
  proc::Result r = proc::run(argv, options);
  bool ready = usable_video(tmp_out);

  if (r.status != 0 && allow_audio_transcode_fallback && _is_mp4_audio_copy_mux_error(text::decode_lossy(r.error))) {
    std::error_code ignored;
    // A partial file of the first run must not pass the size check as the second run's output.
    std::filesystem::remove(tmp_out, ignored);
    std::vector<std::string> retry = argv;
    // The list built above contains "-c:a", so the search finds it. The bitrate goes two places
    // on, after the codec's value and before the output path, which must stay last.
    auto codec = std::find(retry.begin(), retry.end(), "-c:a");
    *(codec + 1) = "aac";
    retry.insert(codec + 2, {"-b:a", "192k"});
    r = proc::run(retry, options);
    ready = usable_video(tmp_out);
    if (r.status == 0 && ready) {
      log_line("[Subtitles] Source audio codec is not MP4-compatible; used AAC for this subtitle-only export.");
    }
  }
  if (r.status != 0 || !ready) {
    throw std::runtime_error(fmt::format("字幕烧录失败 (exit {}):\n{}", r.status, error_tail(r.error, 8)));
  }
  // Has to happen while the scratch folder still exists, since leaving the function deletes it
  // with the encoded file.
  _replace_with_retry(tmp_out, video_path, "Subtitles");
  log_line(fmt::format("[Subtitles] Burned {} cues into {}", events.size(), video_path));
  return true;
}

}  // namespace qvn::render
