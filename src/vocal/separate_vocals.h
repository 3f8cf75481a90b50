// The single entry of vocal separation, shared by the vocal-separation
// action, recognition, local recognition and the daemon.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace qvn::vocal {

// Splits input_audio into vocal and instrumental stems (44.1 kHz stereo
// 16-bit WAV files inside output_dir) and returns the SeparationResult
// object: "vocals", "instrumental", "duration_sec", "device", "elapsed_sec".
// A null model_name is the default vocal model. Any failure throws.
json::Json separate_vocals(const std::string& input_audio, const std::string& output_dir,
                           const std::optional<std::string>& model_name = std::nullopt, bool use_gpu = true);

}  // namespace qvn::vocal
