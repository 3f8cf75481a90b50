// The fixed clocks and limits of the advanced timeline renderer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::advanced {

// The one output frame clock (frames per second).
inline constexpr std::int64_t _ADVANCED_OUTPUT_FPS = 30;
// Rate of prepared cues, the master track and the mux.
inline constexpr std::int64_t _ADVANCED_SAMPLE_RATE = 44100;
// The largest speed factor of a micro speed-up.
inline constexpr double _MAX_MICRO_SPEEDUP = 1.1;
// The most chunks rendered in one FFmpeg pass.
inline constexpr std::size_t _MAX_SINGLE_PASS_CHUNKS = 256;
// x264 quality of intermediate clips; final timeline encodes use "18".
inline constexpr const char* _INTERMEDIATE_CRF = "12";
inline constexpr const char* _FINAL_CRF = "18";

}  // namespace qvn::advanced
