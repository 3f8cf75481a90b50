// Stretches one clip to an exact number of frames with the trusted RIFE
// interpolator, one execution profile after another until a result passes
// every check. It fails closed: no other way of stretching the picture is
// ever substituted.
#pragma once

#include <cstdint>
#include <string>

namespace qvn::interpolation {

inline constexpr int RIFE_DEFAULT_OUTPUT_FPS = 30;
inline constexpr std::int64_t RIFE_MAX_TARGET_FRAMES = 18000;
inline constexpr std::int64_t RIFE_MAX_STRETCH = 16;

// Writes output_path: H.264 yuv420p tagged BT.709 limited range, exactly
// target_frames frames at output_fps/1, the input's size and sample aspect
// ratio, track timescale 30000, verified against the input frame by frame.
// Returns true; every failure throws (std::runtime_error and its kin), and
// leaves no file at output_path once frames were extracted.
bool apply_rife_interpolation(const std::string& input_path, const std::string& output_path,
                              std::int64_t target_frames, int output_fps = RIFE_DEFAULT_OUTPUT_FPS);

}  // namespace qvn::interpolation
