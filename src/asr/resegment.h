// Turns the vendor engine's coarse utterances into subtitle-sized, timed,
// speaker-labelled cues.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "asr/engine_utterance.h"
#include "base/json.h"

namespace qvn::asr {

inline constexpr std::int64_t RESEG_SENT_FLUSH_CHARS = 14;
inline constexpr double RESEG_MAX_SECONDS = 4.2;
inline constexpr double RESEG_FORCE_SECONDS = 6.0;
inline constexpr double RESEG_MERGE_GAP = 0.6;
inline constexpr double RESEG_MIN_SECONDS = 1.0;
inline constexpr double RESEG_EXTEND_TARGET = 1.5;

struct RecognitionCue {
  double start = 0.0;  // seconds, rounded to 3 decimals, never negative
  double end = 0.0;    // seconds, rounded to 3 decimals, never before start
  std::string text;    // trimmed, never empty
  CueSpeaker speaker;

  // {"start", "end", "text", "speaker"} in that order.
  json::Json to_json() const;
};

// Cues in utterance order and, within an utterance, in text order; neither
// sorted nor checked for overlaps between speakers.
std::vector<RecognitionCue> resegment(std::vector<EngineUtterance> utterances);

// The same on the engine's JSON "utterances" array, giving the JSON cue list.
json::Json _resegment_utterances(const json::Json& utterances);

// The value as a double when that is above 0.0, else 0.0 (negatives, -0.0,
// NaN, null and texts that are no number); +inf stays.
double _non_negative_time(double value);
double _non_negative_time(const json::Json& value);

}  // namespace qvn::asr
