// Mixes local speech clips, each at its own offset, into one 44.1 kHz
// 16-bit stereo WAV file, and measures the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "render/ffmpeg_runner.h"

namespace qvn::render {

inline constexpr std::size_t _MAX_COMBINE_CUE_AUDIO_ITEMS = 64;
inline constexpr double _MAX_COMBINE_CUE_AUDIO_OFFSET_SECONDS = 604800;  // 7 days
// The longest mix a plain WAV file holds: its 32-bit sizes stop at 4 GiB,
// 176,400 bytes a second at 44.1 kHz 16-bit stereo (a margin kept for the
// header), about 6.7 hours.
inline constexpr std::uint64_t MAX_WAV_FILE_BYTES = 0xFFFFFFFFull + 8;
inline constexpr double MAX_COMBINED_CUE_AUDIO_SECONDS = (0xFFFFFFFFull - 4096) / 176400.0;

// A child that ran past its time limit and was stopped.
struct CommandTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CombineTools {
  std::string ffmpeg = ffmpeg_exe();
  std::string ffprobe = ffprobe_exe();
  std::chrono::milliseconds ffmpeg_limit{600'000};
  std::chrono::milliseconds ffprobe_limit{30'000};
};

// The offset in whole milliseconds, half to even, never below 0.
std::int64_t cue_delay_ms(double offset_seconds);
// The amix graph of clips at these offsets (input k is clip k).
std::string cue_audio_filter_graph(const std::vector<double>& offsets);

// audio_items: 1 to 64 objects {"path": existing audio file, "offset":
// seconds}. Writes output_path (".wav") through a temporary beside it and
// returns the result's length in seconds. A refused document throws
// std::invalid_argument, a failed FFmpeg or FFprobe std::runtime_error, a
// run past its limit CommandTimeout; system errors pass through. After any
// failure the file at output_path is as it was.
double combine_cue_audio(const json::Json& audio_items, std::string_view output_path,
                         const CombineTools& tools = {});

}  // namespace qvn::render
