// A clip's exact frame count and frame rate, as the timeline renderer
// demands them of every clip it joins: the count comes from the container
// or from counting decoded frames, never from the duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::interpolation {

// (frame count, frame-rate text such as "30/1"). Throws std::runtime_error
// "无法核验视频帧数: " + FFprobe's error, or + "缺少视频流".
std::pair<std::int64_t, std::string> _probe_video_contract(const std::string& video_path);

// Returns when the clip holds exactly target_frames frames at fps/1; else
// throws std::runtime_error "视频帧契约不一致: expected=T@F/1, actual=N@R".
void _assert_exact_video_contract(const std::string& video_path, std::int64_t target_frames, int fps = 30);

// An exact fraction read from rate text ("30000/1001", "30", "29.97"),
// reduced, with a positive denominator; nullopt when it is none.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_rate(std::string_view text);

}  // namespace qvn::interpolation
