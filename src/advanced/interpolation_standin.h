// STAND-IN for frame interpolation, so the "rife" strategy of the segmented
// render runs end to end before the interpolation subsystem exists. It
// keeps the interface the renderer calls; apply_rife_interpolation here
// does not interpolate: it freezes the clip's last frame up to the target
// count and tags the result BT.709 limited range. The interpolation
// subsystem replaces this file (src/interpolation/) with the real thing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::advanced {

// ("pix_fmt", "range", "space", "transfer", "primaries") as FFprobe prints
// them for the first video stream, lower-cased; absent values empty.
using ColorDescription = std::vector<std::pair<std::string, std::string>>;

// Reads the colour description; any failure throws std::runtime_error
// "无法读取 RIFE 色彩信息: " + the cause.
ColorDescription _probe_video_color_contract(const std::string& video_path);

// The filter chain (no leading or trailing comma) that brings the first
// video stream to yuv420p BT.709 limited range, tagged so. PQ and HLG
// sources are tone-mapped, after the line "[RIFE] 检测到 HDR (<transfer>)，
// 统一 tone-map 到 BT.709。".
std::string _rife_source_color_filter(const std::string& video_path);

// Writes output_path with exactly target_frames frames at output_fps/1,
// H.264 yuv420p tagged BT.709 limited range, and holds it to both. Throws
// "RIFE 目标帧数无效" for target_frames < 1 and "RIFE 至少需要 2 帧输入，实际为
// <n> 帧" for an input of fewer than two frames.
void apply_rife_interpolation(const std::string& input_path, const std::string& output_path,
                              std::int64_t target_frames, std::int64_t output_fps = 30);

// Returns the description when it is yuv420p / tv / bt709 / bt709 / bt709;
// otherwise throws label + "色彩契约异常: " + "key=value, ..." for every
// differing entry (an empty value written "unknown").
ColorDescription _assert_bt709_color_contract(const std::string& video_path,
                                              std::string_view label = "RIFE 输出");

}  // namespace qvn::advanced
