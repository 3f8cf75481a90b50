// Reference clips for voice cloning: one span of the source cut into a
// 16-bit 24 kHz mono WAV, lengthened when needed by repeating the clip
// itself (never by reading past the span).
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace qvn::tts {

// Cuts [start, start + duration) of any media FFmpeg reads into output_path
// (overwritten). start is written as its value's own text ("3", "3.0");
// duration may be a number or a text that reads as one. True when the clip
// is over 1000 bytes; every failure is printed and answered false, and
// whatever FFmpeg left at output_path stays.
bool extract_reference_audio(const std::string& video_path, const json::Json& start, const json::Json& duration,
                             const std::string& output_path);

// Makes the clip at least min_duration seconds long (0.01 s of tolerance) by
// looping it, replacing it in place. True when it is (now) long enough; on
// false the clip is as it was. The temporary beside it never stays.
bool ensure_reference_min_duration(const std::string& audio_path, const json::Json& min_duration);

// Removes leading and trailing silence into output_path (default: the clip
// itself). True when the trimmed clip is over 1000 bytes and in place.
bool trim_silence(const std::string& audio_path, const std::optional<std::string>& output_path = std::nullopt);

}  // namespace qvn::tts
