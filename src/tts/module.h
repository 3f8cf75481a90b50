// Values the synthesis module fixes once per process.
#pragma once

#include <string>

namespace qvn::tts {

// The FFmpeg executable every synthesis run uses, resolved on first use
// and kept, so a portable copy installed later in the run is not picked up.
const std::string& ffmpeg_exe();

}  // namespace qvn::tts
