/*
 * Asks FFprobe about a clip's first video stream and turns the JSON answer into a size, a pixel
 * aspect ratio, a colour description or a filter choice. Each path-taking probe gets the stream
 * through _probe_video_stream_metadata, then hands it to a function that needs no process, such as
 * geometry_of or color_description_of. The aspect ratio falls back to 1/1 on failure, while size
 * and colour rethrow with a prefix naming the question. Filter choice and BT.709 check both expect
 * a colour description with its five keys present. The numbered-image check stands apart and reads
 * only directory names.
 */
#include "interpolation/video_probes.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "base/console.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "render/ffmpeg_runner.h"

namespace qvn::interpolation {

namespace {

// Python's str() of a probed value that is not falsy.
std::string value_text(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return num::repr(v.get<double>());
  return json::dumps(v);
}

// The result points into stream, so it is valid only while stream lives unchanged. A stream that
// is not an object reads like one without the key. A key holding null still gives a non-null
// pointer, which is why callers test is_falsy too.
const json::Json* member(const json::Json& stream, const char* key) {
  if (!stream.is_object()) return nullptr;
  auto it = stream.find(key);
  return it == stream.end() ? nullptr : &*it;
}

// int(value or 0).
std::int64_t int_member(const json::Json& stream, const char* key) {
  const json::Json* v = member(stream, key);
  if (v == nullptr || json::is_falsy(*v)) return 0;
  // False has already left as falsy, so a boolean here is true and counts as 1, as in Python.
  if (v->is_boolean()) return 1;
  // A value past 64 bits is refused: no picture is that large, and the
  // conversion itself would be undefined.
  if (v->is_number_unsigned()) {
    // is_number_integer below also holds for unsigned values, so this branch has to come first.
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::runtime_error("integer out of range: " + json::dumps(*v));
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) throw std::runtime_error("cannot convert float " + num::repr(d) + " to integer");
    // Rounds toward zero as Python's int() does: 640.9 gives 640 and -2.5 gives -2. The cast below
    // is undefined outside the 64-bit range, so a value such as 1e300 must throw before it.
    d = std::trunc(d);
    // Both bounds are exact doubles: -2^63 fits, 2^63 does not.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      throw std::runtime_error("integer out of range: " + num::repr(v->get<double>()));
    }
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    if (auto n = num::parse_int(v->get<std::string>())) return *n;
    throw std::runtime_error("invalid literal for int() with base 10: '" + v->get<std::string>() + "'");
  }
  throw std::runtime_error("int() argument must be a string or a number, not '" + json::dumps(*v) + "'");
}

// A positive decimal integer: white space around, one sign, digits, and
// the whole text consumed.
std::optional<std::uint64_t> positive_integer(std::string_view text) {
  std::string t = text::strip(text);
  // s is a view into t, so t has to stay alive and unchanged while s is read.
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the one optional sign, so "+", "+-3" and "- 3" end here.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character that is no digit and reports overflow through ec, so
  // "4.0", "1_0" and 18446744073709551616 are refused rather than cut short.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative || value == 0) return std::nullopt;
  return value;
}

std::runtime_error wrapped(const char* prefix, const std::exception& e) {
  return std::runtime_error(std::string(prefix) + e.what());
}

// Compares exactly, so it relies on the lower-casing done by color_description_of.
bool is_unknown(const std::string& v) {
  return v.empty() || v == "reserved" || v == "unspecified" || v == "unknown";
}

}  // namespace

json::Json _probe_video_stream_metadata(const std::string& video_path) {
  proc::Options options;
  // Keeping the two outputs apart leaves the JSON free of error text and lets r.error serve as the
  // exception message.
  options.output = proc::Output::Separate;
  proc::Result r = proc::run({render::ffprobe_exe(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height,pix_fmt,sample_aspect_ratio,color_range,color_space,"
                              "color_transfer,color_primaries",
                              "-of", "json", paths::abspath(video_path)},
                             options);
  if (r.status != 0) {
    std::string err = text::strip(text::decode_lossy(r.error));
    throw std::runtime_error(err.empty() ? "ffprobe failed" : err);
  }
  std::string out = text::decode_lossy(r.output);
  // Blank output becomes an empty object, so it ends in the missing-stream error below rather than
  // in a parse error.
  json::Json doc = json::parse(text::strip(out).empty() ? std::string("{}") : out);
  const json::Json* streams = member(doc, "streams");
  if (streams == nullptr || json::is_falsy(*streams)) throw std::runtime_error("缺少视频流");
  if (!streams->is_array()) throw std::runtime_error("ffprobe streams is not a list");
  // Index 0 exists because an empty list counts as falsy and has already thrown.
  return (*streams)[0];
}

std::string filter_safe_sar(std::string_view sample_aspect_ratio) {
  // A ":" separates options inside an FFmpeg filter, so the ratio is written with "/". The split
  // is at the first slash; in "4/3/1" the right half "3/1" then fails the integer test and the
  // result is 1/1.
  std::string sar = text::replace_all(sample_aspect_ratio, ":", "/");
  std::size_t slash = sar.find('/');
  if (slash == std::string::npos) return "1/1";
  auto num = positive_integer(std::string_view(sar).substr(0, slash));
  auto den = positive_integer(std::string_view(sar).substr(slash + 1));
  if (!num || !den) return "1/1";
  // Printing the parsed values drops signs, spaces and leading zeros: "064:045" gives 64/45. The
  // ratio is not reduced.
  return std::to_string(*num) + "/" + std::to_string(*den);
}

std::string _probe_video_sar(const std::string& video_path) {
  try {
    json::Json stream = _probe_video_stream_metadata(video_path);
    const json::Json* v = member(stream, "sample_aspect_ratio");
    return filter_safe_sar(v == nullptr || json::is_falsy(*v) ? std::string("1:1") : value_text(*v));
  } catch (const std::exception&) {
    return "1/1";
  }
}

// Braced initialisers run left to right, so when both members are bad the width's error is the one
// thrown.
Geometry geometry_of(const json::Json& stream) { return {int_member(stream, "width"), int_member(stream, "height")}; }

Geometry _probe_video_geometry(const std::string& video_path) {
  try {
    return geometry_of(_probe_video_stream_metadata(video_path));
  } catch (const std::exception& e) {
    throw wrapped("无法读取 RIFE 视频尺寸: ", e);
  }
}

ColorDescription color_description_of(const json::Json& stream) {
  ColorDescription out = json::Json::object();
  static const std::pair<const char*, const char*> keys[] = {{"pix_fmt", "pix_fmt"},
                                                             {"range", "color_range"},
                                                             {"space", "color_space"},
                                                             {"transfer", "color_transfer"},
                                                             {"primaries", "color_primaries"}};
  for (const auto& [key, probed] : keys) {
    const json::Json* v = member(stream, probed);
    // The key is written even when the probe lacks it, so later readers can index a const
    // description without testing for it.
    out[key] = v == nullptr || json::is_falsy(*v) ? std::string() : text::lower(value_text(*v));
  }
  return out;
}

ColorDescription _probe_video_color_contract(const std::string& video_path) {
  try {
    return color_description_of(_probe_video_stream_metadata(video_path));
  } catch (const std::exception& e) {
    throw wrapped("无法读取 RIFE 色彩信息: ", e);
  }
}

std::string source_color_filter_for(const ColorDescription& color) {
  const std::string transfer = color["transfer"].get<std::string>();
  // The transfer is tested before the other tags, so an HDR clip with blank range, space and
  // primaries still gets the tone-map.
  if (transfer == "smpte2084" || transfer == "arib-std-b67") return HDR_TONEMAP_FILTER;
  for (const char* key : {"range", "space", "transfer", "primaries"}) {
    if (is_unknown(color[key].get<std::string>())) return UNTAGGED_SOURCE_FILTER;
  }
  return TAGGED_SOURCE_FILTER;
}

std::string _rife_source_color_filter(const std::string& video_path) {
  ColorDescription color = _probe_video_color_contract(video_path);
  const std::string transfer = color["transfer"].get<std::string>();
  // This test repeats the one in source_color_filter_for. A transfer name added to one has to be
  // added to the other, or log line and filter disagree.
  if (transfer == "smpte2084" || transfer == "arib-std-b67") {
    console::print_line_flushed("[RIFE] 检测到 HDR (" + transfer + ")，统一 tone-map 到 BT.709。");
  }
  return source_color_filter_for(color);
}

std::string bt709_mismatches(const ColorDescription& color) {
  // The table's order is the order of the entries in the message.
  static const std::pair<const char*, const char*> contract[] = {
      {"pix_fmt", "yuv420p"}, {"range", "tv"}, {"space", "bt709"}, {"transfer", "bt709"}, {"primaries", "bt709"}};
  std::string out;
  for (const auto& [key, required] : contract) {
    std::string v = color[key].get<std::string>();
    if (v == required) continue;
    if (!out.empty()) out += ", ";
    out += std::string(key) + "=" + (v.empty() ? std::string("unknown") : v);
  }
  return out;
}

// A failed probe leaves with the probe's own prefix; label appears only when the colours were read
// and differ.
ColorDescription _assert_bt709_color_contract(const std::string& video_path, std::string_view label) {
  ColorDescription color = _probe_video_color_contract(video_path);
  std::string mismatches = bt709_mismatches(color);
  if (!mismatches.empty()) throw std::runtime_error(std::string(label) + "色彩契约异常: " + mismatches);
  return color;
}

bool _numbered_image_contract(const std::string& directory, std::int64_t expected_frames,
                              std::string_view extension) {
  std::string ext = text::lower(extension);
  // Both ".png" and "..png" become "png", and a text of dots alone becomes empty. Only the
  // argument is lower-cased, so file names must carry the extension in lower case to match.
  ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
  if (ext.empty()) return false;
  const std::string suffix = "." + ext;
  std::vector<std::string> names;
  // A folder that cannot be opened leaves names empty and so passes when expected_frames is 0 or
  // less.
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      // The shell-style pattern "*.ext": hidden names never match.
      if (name.empty() || name.front() == '.' || name.size() < suffix.size()) continue;
      if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      names.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  // readdir promises no order, and the walk below compares each number with its place in name
  // order. With 1.png to 12.png, 10.png sorts second and fails against 2.
  std::sort(names.begin(), names.end());
  if (static_cast<std::int64_t>(names.size()) != std::max<std::int64_t>(expected_frames, 0)) {
    // Still a mismatch; the walk below only decides what kind.
    return false;
  }
  std::int64_t want = 1;
  for (const std::string& name : names) {
    std::string stem = paths::splitext(name).first;
    if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) return false;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
    if (ec != std::errc() || end != stem.data() + stem.size()) return false;
    // Equality with a running counter rules out gaps, a start at 0 and duplicates: 01.png and
    // 1.png both read as 1, so the second fails against 2.
    if (value != static_cast<std::uint64_t>(want)) return false;
    ++want;
  }
  return true;
}

}  // namespace qvn::interpolation
