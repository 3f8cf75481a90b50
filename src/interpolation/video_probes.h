// Geometry and colour of a clip's first video stream, read with one small
// FFprobe run per question, the BT.709 contract every interpolated clip
// must carry, and the check that a folder holds exactly the numbered frame
// images 1 to N.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "interpolation/rife_errors.h"

namespace qvn::interpolation {

// (width, height) in pixels; 0 for a missing, null or zero member.
using Geometry = std::pair<std::int64_t, std::int64_t>;

// "pix_fmt", "range", "space", "transfer", "primaries", in that order,
// lower-cased; "" for what FFprobe did not write.
using ColorDescription = json::Json;

inline constexpr const char* HDR_TONEMAP_FILTER =
    "zscale=t=linear:npl=100,format=gbrpf32le,tonemap=hable:desat=0,zscale=p=bt709:t=bt709:m=bt709:r=limited,"
    "format=yuv420p,setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
inline constexpr const char* TAGGED_SOURCE_FILTER =
    "zscale=p=bt709:t=bt709:m=bt709:r=limited,format=yuv420p,"
    "setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
inline constexpr const char* UNTAGGED_SOURCE_FILTER =
    "scale=out_range=tv:out_color_matrix=bt709,format=yuv420p,"
    "setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";

// The first video stream's members as FFprobe writes them. Throws
// std::runtime_error (FFprobe's trimmed error output, "ffprobe failed", or
// "缺少视频流"); a program that cannot start and unreadable JSON pass as
// their own errors.
json::Json _probe_video_stream_metadata(const std::string& video_path);

// Sample aspect ratio as "n/d" with positive plain decimal integers, safe
// inside a filter chain; "1/1" on any failure.
std::string _probe_video_sar(const std::string& video_path);
// The same rule on FFprobe's text (":" or "/" between the parts).
std::string filter_safe_sar(std::string_view sample_aspect_ratio);

// Throws std::runtime_error "无法读取 RIFE 视频尺寸: " + the cause.
Geometry _probe_video_geometry(const std::string& video_path);
// The geometry of probed stream metadata, as int(value or 0) reads each
// member; a value that is no integer of 64 bits throws std::runtime_error.
Geometry geometry_of(const json::Json& stream);
// Throws std::runtime_error "无法读取 RIFE 色彩信息: " + the cause.
ColorDescription _probe_video_color_contract(const std::string& video_path);
// The colour description of probed stream metadata.
ColorDescription color_description_of(const json::Json& stream);

// The filter that brings a clip to BT.709 limited-range yuv420p: the
// tone-map for PQ and HLG (with a log line), the full conversion for fully
// tagged clips, matrix and range only otherwise.
std::string _rife_source_color_filter(const std::string& video_path);
// The same choice for a colour description, without the log line.
std::string source_color_filter_for(const ColorDescription& color);

// Returns the probed description when it is the BT.709 contract; otherwise
// throws std::runtime_error label + "色彩契约异常: " + "key=value, ...".
ColorDescription _assert_bt709_color_contract(const std::string& video_path, std::string_view label = "RIFE 输出");
// The mismatch list of a description ("" when it holds the contract).
std::string bt709_mismatches(const ColorDescription& color);

// Whether directory holds exactly the images 1..expected_frames with this
// extension (case and leading dots of the extension ignored), named so
// that name order is number order. Other extensions are ignored.
bool _numbered_image_contract(const std::string& directory, std::int64_t expected_frames,
                              std::string_view extension = _RIFE_IMAGE_EXTENSION);

}  // namespace qvn::interpolation
