// Frame-index-coded test video: every frame's luma spells its own frame
// number in binary (ten 16-pixel blocks in the top rows, black 0 and white
// 1), so a decoded output frame tells which source frame it shows. Noise
// below the blocks keeps even a one-frame clip above 1 KB, as real video is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvn::testing {

inline constexpr int FRAME_INDEX_WIDTH = 160;
inline constexpr int FRAME_INDEX_HEIGHT = 32;

// seconds at rate frames per second (lossless H.264, yuv420p), cached in
// the build tree under a name made of both.
std::filesystem::path frame_index_video(int seconds, int rate);

// The index every frame of video shows, in decoded order.
std::vector<std::int64_t> decode_frame_indices(const std::filesystem::path& video);

}  // namespace qvn::testing
