// STAND-IN: see interpolation_standin.h.
#include "advanced/interpolation_standin.h"


#include <array>
#include <stdexcept>

#include "advanced/chunk_render.h"
#include "advanced/renderer_constants.h"
#include "advanced/video_contract.h"
#include "base/console.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "render/ffmpeg_runner.h"
#include "render/render_profiles.h"

namespace qvn::advanced {

namespace {

constexpr const char* BT709_TAGS = "setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";

// The default section selector v:0 limits the probe to the first video stream. Standard error is
// captured apart from standard output, so a diagnostic can become the exception text without
// getting mixed into the JSON that is parsed.
json::Json probe_color_stream(const std::string& video_path) {
  proc::Options options;
  options.output = proc::Output::Separate;
  const proc::Result r = proc::run(
      {render::ffprobe_exe(), "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,pix_fmt,sample_aspect_ratio,color_range,color_space,color_transfer,color_primaries",
       "-of", "json", paths::media_arg(paths::abspath(video_path))},
      options);
  if (r.status != 0) {
    const std::string error = text::strip(text::decode_lossy(r.error));
    throw std::runtime_error(error.empty() ? "ffprobe failed" : error);
  }
  const std::string out = text::decode_lossy(r.output);
  // Blank output is parsed as an empty object, so it ends in the missing-stream error below
  // instead of a JSON syntax error. An audio-only file ends there too: ffprobe succeeds on it but
  // lists no streams.
  const json::Json doc = json::parse(text::strip(out).empty() ? "{}" : out);
  const json::Json* streams = doc.is_object() && doc.contains("streams") ? &doc["streams"] : nullptr;
  if (!streams || !streams->is_array() || streams->empty()) throw std::runtime_error("缺少视频流");
  return (*streams)[0];
}

// Absent, null and non-object input all give an empty string, which the callers treat as "not
// tagged". Values that are not strings are compared in their JSON spelling.
std::string member_text(const json::Json& stream, const char* key) {
  if (!stream.is_object() || !stream.contains(key) || stream[key].is_null()) return "";
  const json::Json& v = stream[key];
  return text::lower(v.is_string() ? v.get<std::string>() : json::dumps(v));
}

// Matches lower-case spellings only, so it relies on member_text having lowered the value first.
bool unknown_value(const std::string& v) {
  return v.empty() || v == "reserved" || v == "unspecified" || v == "unknown";
}

}  // namespace

// The order of the five entries is part of the contract. _rife_source_color_filter takes the
// transfer from index 3 and skips index 0, and _assert_bt709_color_contract compares position by
// position, so a reordering here has to be carried through both.
ColorDescription _probe_video_color_contract(const std::string& video_path) {
  try {
    const json::Json stream = probe_color_stream(video_path);
    return {{"pix_fmt", member_text(stream, "pix_fmt")},
            {"range", member_text(stream, "color_range")},
            {"space", member_text(stream, "color_space")},
            {"transfer", member_text(stream, "color_transfer")},
            {"primaries", member_text(stream, "color_primaries")}};
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("无法读取 RIFE 色彩信息: ") + e.what());
  }
}

// Picks one of three chains from the probed tags: tone mapping for an HDR transfer, zscale when
// every colour tag is known, and plain scale otherwise. The transfer is tested first, so an HDR
// source with other tags missing still gets tone-mapped.
std::string _rife_source_color_filter(const std::string& video_path) {
  const ColorDescription color = _probe_video_color_contract(video_path);
  const std::string& transfer = color[3].second;
  if (transfer == "smpte2084" || transfer == "arib-std-b67") {
    console::print_line_flushed("[RIFE] 检测到 HDR (" + transfer + ")，统一 tone-map 到 BT.709。");
    // Tone mapping works on linear light, so the first zscale linearises the picture and the
    // format step holds it in 32-bit float RGB, where highlights above nominal white survive until
    // tonemap compresses them. The second zscale then applies the BT.709 curve, matrix, primaries
    // and limited range.
    return std::string("zscale=t=linear:npl=100,format=gbrpf32le,tonemap=hable:desat=0,"
                       "zscale=p=bt709:t=bt709:m=bt709:r=limited,format=yuv420p,") +
           BT709_TAGS;
  }
  bool tagged = true;
  // Starts at 1 because pix_fmt is not a colour tag. zscale has to know what it converts from, so
  // a single unknown range, space, transfer or primaries is enough to fall back to scale.
  for (std::size_t i = 1; i < color.size(); ++i) tagged = tagged && !unknown_value(color[i].second);
  if (tagged) return std::string("zscale=p=bt709:t=bt709:m=bt709:r=limited,format=yuv420p,") + BT709_TAGS;
  return std::string("scale=out_range=tv:out_color_matrix=bt709,format=yuv420p,") + BT709_TAGS;
}

void apply_rife_interpolation(const std::string& input_path, const std::string& output_path,
                              std::int64_t target_frames, std::int64_t output_fps) {
  // Checked before the probe, so a bad target is refused without opening the input.
  if (target_frames < 1 || output_fps < 1) throw std::runtime_error("RIFE 目标帧数无效");
  const VideoContract input = _probe_video_contract(input_path);
  if (input.frames < 2) {
    throw std::runtime_error("RIFE 至少需要 2 帧输入，实际为 " + std::to_string(input.frames) + " 帧");
  }
  // Holding the last frame stands in for interpolated in-between frames.
  const std::string filter =
      _cfr_chunk_transform_filter(input.frames, target_frames, "freeze_frame", output_fps) + ",format=yuv420p," +
      BT709_TAGS;
  std::vector<std::string> args = {"-i", paths::media_arg(paths::abspath(input_path)), "-map", "0:v:0", "-an",
                                   "-vf", filter};
  // The returned vector lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (std::string& a : render::_render_video_encoder_args(_INTERMEDIATE_CRF)) args.push_back(std::move(a));
  // Placed after the encoder arguments because FFmpeg lets the last of a repeated output option
  // win. Passthrough keeps the muxer from duplicating or dropping frames after the filter has set
  // the count, and a timescale of 30000 gives whole ticks per frame at 30 fps: 30000 / 30 = 1000.
  for (const char* a : {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-video_track_timescale", "30000",
                        "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
                        "bt709"}) {
    args.emplace_back(a);
  }
  args.push_back(paths::media_arg(output_path));
  render::_run_ffmpeg_command(args, "RIFE 替代补帧编码");
  // Both checks probe the finished file, so when one throws, output_path has already been written.
  _assert_exact_video_contract(output_path, target_frames, output_fps);
  _assert_bt709_color_contract(output_path);
}

ColorDescription _assert_bt709_color_contract(const std::string& video_path, std::string_view label) {
  // Lines up with the entry order of _probe_video_color_contract. An absent tag is an empty string
  // and equals none of these, so an untagged file fails even if its pixels happen to be BT.709.
  static const std::array<const char*, 5> required = {"yuv420p", "tv", "bt709", "bt709", "bt709"};
  ColorDescription color = _probe_video_color_contract(video_path);
  std::string mismatches;
  for (std::size_t i = 0; i < color.size(); ++i) {
    if (color[i].second == required[i]) continue;
    if (!mismatches.empty()) mismatches += ", ";
    mismatches += color[i].first + "=" + (color[i].second.empty() ? "unknown" : color[i].second);
  }
  if (!mismatches.empty()) throw std::runtime_error(std::string(label) + "色彩契约异常: " + mismatches);
  return color;
}

}  // namespace qvn::advanced
