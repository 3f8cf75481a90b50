/*
 * Builds an ASS subtitle file from a JSON style and timed events, and asks FFprobe for the display
 * size that serves as its canvas. build_ass_file resolves the style with _ass_style, then escapes,
 * wraps and times the events into one string, and opens the output when nothing but writing is
 * left to do. Style numbers follow Python's conversion rules and stay doubles until they are
 * printed or become margins, so huge sizes do not overflow. The probe helpers throw on whatever
 * they cannot read, and the public look-up turns that into a warning and 1920x1080.
 */
#include "render/subtitle_ass.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include "base/console.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "render/subtitle_wrap.h"
#include "render/ffmpeg_runner.h"

namespace qvn::render {

namespace {

using json::Json;

constexpr const char* kDefaultFont = "PingFang SC";

// A style member, or nullptr when absent (a null style has no members).
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Python int() of a non-NaN double: the integer part, kept as a double.
double int_of_float(double d) {
  if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
  // Truncates toward zero: 61.9 gives 61 and -3.7 gives -3.
  return std::trunc(d);
}

// Python int() of a decoded value, kept as a double: any integer that a
// later product with a double could need is exact or rounded just as
// Python's conversion to float rounds it.
double py_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return v.get<double>();
    case Json::value_t::number_float:
      return int_of_float(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (auto n = num::parse_int(s)) return static_cast<double>(*n);
      // Integers past 64 bits: what float() reads of the same digits, as long
      // as the text is an integer literal (no point, exponent, inf or nan).
      if (s.find_first_of(".eEiInN") == std::string::npos) {
        // A 30-digit number comes back as the nearest double, while "12.5" is screened out above
        // and falls through to the error, as int() refuses it too.
        if (auto d = num::parse_float(s)) return *d;
      }
      throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
    }
    default:
      // Integers too big for the cases above arrive here, so they must be tested before the type
      // error is thrown.
      if (json::is_big_integer(v)) return *json::number_value(v);
      throw std::invalid_argument(std::string("int() argument must be a string, a bytes-like object or a real "
                                              "number, not '") +
                                  (v.is_null() ? "NoneType" : v.is_array() ? "list" : "dict") + "'");
  }
}

// Python round() to an integer (ties to even), as a double.
double round_to_int(double v) {
  int_of_float(v);  // NaN and infinities have no integer
  // Ties matter on scaled canvases: at height 540 a size of 57 is 28.5 and gives 28, while 59 is
  // 29.5 and gives 30.
  return num::round_half_even(v);
}

// C's %g.
std::string g_format(double v) {
  // Prints "nan" whatever the sign bit. Other values keep six significant digits, so 1234567.891
  // becomes 1.23457e+06.
  if (std::isnan(v)) return "nan";
  return fmt::format("{:g}", v);
}

// A value that separates fields or lines in the file; a NUL ends the
// renderer's reading of the whole file.
constexpr std::string_view kFieldBreakers{",\r\n\0", 4};
// The explicit length 4 above keeps the NUL in the set; a view made from the bare literal would
// end before it.
bool breaks_ass_field(std::string_view s) { return s.find_first_of(kFieldBreakers) != std::string_view::npos; }

std::string font_name(const Json* family) {
  // An empty string, null or zero counts as unset. The name comparison below is exact, so
  // "microsoft yahei" in lower case is kept.
  if (!family || json::is_falsy(*family)) return kDefaultFont;
  std::string name = json::py_str(*family);
  if (name == "Microsoft YaHei") return kDefaultFont;
  // A comma would shift every later field of the Style line, a line break
  // would end it, and a NUL would end the file.
  for (char& c : name) {
    // One space per character keeps the rest in place: "A,B\r\nC" becomes "A B  C".
    if (kFieldBreakers.find(c) != std::string_view::npos) c = ' ';
  }
  return name;
}

std::string fixed2(double s) {
  std::string t = num::fixed(s, 2);
  // Pads to the width of "SS.CC", so 3.46 becomes "03.46".
  if (t.size() < 5) t.insert(0, 5 - t.size(), '0');
  return t;
}

}  // namespace

std::string _hex_to_ass_color(const Json& hex_color, std::string_view default_color) {
  // Numbers are accepted through their text: 123456 is read as the colour "123456".
  std::string s = json::is_falsy(hex_color) ? std::string(default_color) : json::py_str(hex_color);
  s.erase(0, s.find_first_not_of('#') == std::string::npos ? s.size() : s.find_first_not_of('#'));
  std::u32string cps = text::to_u32(s);
  // The length is counted in code points, not bytes, and the digits are not checked. default_color
  // must itself be six characters in RRGGBB order, as it is cut up below without a second check.
  if (cps.size() != 6 || breaks_ass_field(s)) cps = text::to_u32(default_color);
  // ASS stores blue, green, red after an alpha byte, where 00 is opaque: "ff8800" becomes
  // &H000088FF.
  std::u32string out = U"&H00";
  out += cps.substr(4, 2);
  out += cps.substr(2, 2);
  out += cps.substr(0, 2);
  return text::upper(text::to_utf8(out));
}

std::string _ass_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is sound for UTF-8, since these ASCII values do not occur inside multi-byte
  // characters. One pass also keeps the backslash of an inserted "\N" from being replaced in turn.
  for (char c : text) {
    switch (c) {
      case '\\': out += "＼"; break;
      case '{': out += "｛"; break;
      case '}': out += "｝"; break;
      case '\r': out += ' '; break;
      case '\n': out += "\\N"; break;
      case '\0': break;  // the renderer would stop reading the file there
      default: out += c;
    }
  }
  return out;
}

std::string _fmt_ass_time(double sec) {
  const double t = sec > 0.0 ? sec : 0.0;  // max(0.0, sec): NaN and -0.0 give 0.0
  if (std::isinf(t)) throw std::invalid_argument("cannot convert float infinity to integer");
  double h = std::floor(t / 3600);
  double m = std::floor(std::fmod(t, 3600) / 60);
  std::string s = fixed2(std::fmod(t, 60));
  // Rounding to centiseconds can reach a full minute after h and m were taken. 3599.999 starts as
  // 0 h, 59 min, "60.00"; the carry makes 60 min, then 1:00:00.00.
  if (s == "60.00") {
    s = "00.00";
    m += 1;
    if (m == 60) {
      m = 0;
      h += 1;
    }
  }
  // Hours are printed from a double, so very long times need no integer that could overflow.
  return fmt::format("{:.0f}:{:02.0f}:{}", h, m, s);
}

std::string AssStyle::line() const {
  // The order must match the Format line in build_ass_file, and the name Default is what the
  // Dialogue lines refer to. margin_lr fills both MarginL and MarginR.
  return fmt::format("Style: Default,{},{:.0f},{},&H000000FF,{},&H7F000000,{},0,0,0,100,100,0,0,1,{},0.5,{},{},{},{},1",
                     font_name, font_size, primary_colour, outline_colour, bold, outline, alignment, margin_lr,
                     margin_lr, margin_v);
}

AssStyle _ass_style(const SubtitleStyle& style, long long play_res_x, long long play_res_y) {
  AssStyle out;
  const double y_scale = static_cast<double>(play_res_y) / 1080.0;
  out.font_name = font_name(member(style, "fontFamily"));

  const Json* size = member(style, "fontSize");
  // The number 0 counts as unset and gives 56, but the string "0" is read as 0 and ends at the
  // minimum of 8 below.
  const double size_value = (!size || json::is_falsy(*size)) ? 56.0 : py_int(*size);
  out.font_size = std::max(round_to_int(size_value * y_scale), 8.0);

  const Json* color = member(style, "color");
  const Json* outline_color = member(style, "outlineColor");
  out.primary_colour = _hex_to_ass_color(color ? *color : Json(), "FFFFFF");
  out.outline_colour = _hex_to_ass_color(outline_color ? *outline_color : Json(), "000000");

  const Json* width = member(style, "outlineWidth");
  // Unlike fontSize, a null here is not taken as unset: it goes to py_float, which throws.
  const double outline_width = width ? json::py_float(*width) : 3.0;
  out.outline = g_format(num::py_round(outline_width * y_scale, 2));

  const Json* bold = member(style, "bold");
  // An absent key means bold, a null means not bold, and the string "false" counts as true because
  // it is not empty.
  out.bold = (!bold || !json::is_falsy(*bold)) ? -1 : 0;

  const Json* pos = member(style, "posY");
  double p = pos ? json::py_float(*pos) : 88.0;
  // max() and min() keep their first argument unless the second is
  // strictly beyond it, so a NaN stays NaN (and fails below).
  if (0.0 > p) p = 0.0;
  if (100.0 < p) p = 100.0;

  // 60 pixels per 1920 of width, but at least 16: a width of 1280 gives 40, and 480 gives 15,
  // raised to 16.
  out.margin_lr = static_cast<long long>(
      std::max(round_to_int(static_cast<double>(60 * play_res_x) / 1920.0), 16.0));
  const double ry = static_cast<double>(play_res_y);
  // The upper half measures the margin from the top edge, the rest from the bottom. At height 1080
  // the default 88 gives 1080 * 12 / 100 = 129.6, so 129; exactly 50 counts as bottom. NaN fails
  // this test and makes int_of_float throw in the else branch.
  if (p < 50) {
    out.alignment = 8;
    out.margin_v = static_cast<long long>(int_of_float(ry * p / 100));
  } else {
    out.alignment = 2;
    out.margin_v = static_cast<long long>(int_of_float(ry * (100 - p) / 100));
  }
  return out;
}

std::string build_ass_file(const std::vector<SubtitleEvent>& events, const SubtitleStyle& style,
                           const std::string& out_path, long long play_res_x, long long play_res_y) {
  const AssStyle s = _ass_style(style, play_res_x, play_res_y);
  std::string content = "\xEF\xBB\xBF";
  content += fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\nScaledBorderAndShadow: yes\nWrapStyle: 0\n\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "{}\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
      play_res_x, play_res_y, s.line());
  for (const SubtitleEvent& e : events) {
    const std::string escaped = _ass_escape(text::strip(e.text));
    if (escaped.empty() || e.end <= e.start) continue;
    // Wrapping takes the escaped text, which already holds "\N" for the event's own line breaks,
    // and the same margin and font size as the Style line, so the two agree on the room available.
    const std::string wrapped = _wrap_event_text(escaped, play_res_x, s.margin_lr, s.font_size);
    content += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", _fmt_ass_time(e.start), _fmt_ass_time(e.end),
                           wrapped);
  }
  // O_TRUNC destroys an existing file at this point, so whatever can throw over a value has to
  // stay above.
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw paths::OsError(errno, out_path);
  try {
    console::write_all(fd, content);
  } catch (const std::system_error& e) {
    ::close(fd);
    // The code is taken from the exception because close() may have changed errno.
    throw paths::OsError(e.code().value(), out_path);
  }
  // Some file systems report a failed write only at close, so its result counts as a write error.
  if (::close(fd) != 0) throw paths::OsError(errno, out_path);
  return out_path;
}

std::pair<int, int> _probe_display_dimensions(const std::string& video_path) {
  return _probe_display_dimensions(video_path, ffprobe_exe());
}

namespace {

int dimension(const Json& stream, const char* key) {
  const Json* v = member(stream, key);
  if (!v) throw std::runtime_error(fmt::format("the video stream has no '{}'", key));
  const double d = py_int(*v);
  // The upper bound, 2^30, keeps the cast to int in range. Strings and fractions pass through
  // py_int: "1920" is accepted and 1080.7 becomes 1080.
  if (!(d >= 0 && d <= 1 << 30)) throw std::runtime_error(fmt::format("'{}' is out of range", key));
  return static_cast<int>(d);
}

// int(float(value)), or nullopt when that fails.
std::optional<double> rotation_of(const Json& v) {
  try {
    // Reading as a float first accepts text such as "-450.5", giving -450, which py_int would
    // refuse.
    return int_of_float(json::py_float(v));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::pair<int, int> probe_display(const std::string& video_path, const std::string& ffprobe) {
  proc::Options options;
  // Keeps FFprobe's messages apart from the JSON on standard output; the last line of them goes
  // into the error.
  options.output = proc::Output::Separate;
  const proc::Result r =
      proc::run({ffprobe, "-show_format", "-show_streams", "-of", "json", paths::media_arg(video_path)}, options);
  if (r.status != 0) {
    const std::vector<std::string> lines = text::splitlines(text::strip(text::decode_lossy(r.error)));
    throw std::runtime_error(fmt::format("ffprobe exited with status {}{}{}", r.status, lines.empty() ? "" : ": ",
                                         lines.empty() ? "" : lines.back()));
  }
  const Json probe = json::parse(r.output);
  const Json* streams = member(probe, "streams");
  if (!streams || !streams->is_array()) throw std::runtime_error("the probe has no stream list");
  const Json* video = nullptr;
  // Stops at the first video stream, so a stream lacking codec_type is an error only when it comes
  // before that.
  for (const Json& s : *streams) {
    const Json* type = member(s, "codec_type");
    if (!type) throw std::runtime_error("a stream without 'codec_type'");
    if (*type == "video") {
      video = &s;
      break;
    }
  }
  if (!video) throw std::runtime_error("no video stream");
  int w = dimension(*video, "width");
  int h = dimension(*video, "height");
  double rotation = 0;
  if (const Json* side = member(*video, "side_data_list"); side && side->is_array()) {
    for (const Json& entry : *side) {
      // The last readable entry wins, and an unreadable one leaves the earlier value: 90 followed
      // by "bad" stays 90.
      if (const Json* r = member(entry, "rotation")) rotation = rotation_of(*r).value_or(rotation);
    }
  }
  // The rotate tag counts only when the side data yields 0; a side-data rotation of 180 hides a
  // tag of 90.
  if (rotation == 0) {
    const Json* tags = member(*video, "tags");
    const Json* rotate = tags ? member(*tags, "rotate") : nullptr;
    rotation = rotate ? rotation_of(*rotate).value_or(0.0) : 0.0;
  }
  // The sign and full turns drop out: -450 gives 450 mod 180 = 90 and swaps, as 270 does, while
  // 180 gives 0 and 45 stays 45.
  if (std::fmod(std::fabs(rotation), 180.0) == 90.0) std::swap(w, h);
  return {w, h};
}

}  // namespace

std::pair<int, int> _probe_display_dimensions(const std::string& video_path, const std::string& ffprobe) {
  // Malformed JSON and missing fields end in the same fallback, so subtitles can still be laid
  // out, though perhaps for the wrong canvas.
  try {
    return probe_display(video_path, ffprobe);
  } catch (const std::exception& e) {
    console::print_line(fmt::format("[Subtitles] Warning: probe failed ({}), assuming 1920x1080", e.what()));
    console::flush();
    return {1920, 1080};
  }
}

}  // namespace qvn::render
