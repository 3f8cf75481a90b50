// Styled subtitles as an ASS file (script type v4.00+) on the canvas of a
// video's display resolution, and the FFprobe look-up of that resolution.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qvn::render {

// The shell's style object (JSON; null or {} means all defaults). Sizes are
// for a canvas 1080 pixels high; unknown keys are ignored.
using SubtitleStyle = json::Json;

// One timed subtitle on the final video timeline, in seconds.
struct SubtitleEvent {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  bool operator==(const SubtitleEvent&) const = default;
};

// The style values of one canvas, as they go into the Style line.
struct AssStyle {
  std::string font_name;
  double font_size = 0;  // an integer value (any size stays exact)
  std::string primary_colour;
  std::string outline_colour;
  std::string outline;   // outline width as printed
  int bold = -1;         // -1 bold, 0 not
  int alignment = 2;     // 8 top centre, 2 bottom centre
  long long margin_lr = 0;
  long long margin_v = 0;
  std::string line() const;  // "Style: Default,..."
};

// Throws std::invalid_argument (or std::overflow_error for a size too large
// to round) when fontSize, outlineWidth or posY cannot be read.
AssStyle _ass_style(const SubtitleStyle& style, long long play_res_x, long long play_res_y);

// "&H00" + BBGGRR upper-cased from "RRGGBB" (leading "#"s dropped); anything
// not six characters long, or holding a field or line separator, gives the
// default.
std::string _hex_to_ass_color(const json::Json& hex_color, std::string_view default_color = "FFFFFF");
// Backslash and braces become fullwidth look-alikes, CR a space, LF "\N";
// a NUL is dropped.
std::string _ass_escape(std::string_view text);
// "H:MM:SS.CC"; negative and NaN times give 0:00:00.00. Throws
// std::invalid_argument for a positive infinity.
std::string _fmt_ass_time(double sec);

// Writes the file (UTF-8 with a byte-order mark) and returns out_path. Every
// value is computed before the file is opened, so only a write error can
// leave a partial file. Events with blank text or end <= start are skipped.
std::string build_ass_file(const std::vector<SubtitleEvent>& events, const SubtitleStyle& style,
                           const std::string& out_path, long long play_res_x = 1920, long long play_res_y = 1080);

// The display (width, height) of the first video stream, swapped for a
// rotation of 90 or 270 degrees; (1920, 1080) with a warning line when the
// probe fails in any way. ffprobe defaults to the backend's FFprobe.
std::pair<int, int> _probe_display_dimensions(const std::string& video_path);
std::pair<int, int> _probe_display_dimensions(const std::string& video_path, const std::string& ffprobe);

}  // namespace qvn::render
