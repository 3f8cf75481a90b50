// The vendor engine's utterances as the text modules work on them: texts as
// code points, times in the engine's milliseconds.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace qvn::asr {

struct EngineWord {
  std::u32string text;      // absent or null: empty
  double start_time = 0.0;  // milliseconds; absent or not a number: 0
  double end_time = 0.0;
};

struct EngineUtterance {
  std::u32string text;      // absent or null: empty
  double start_time = 0.0;  // milliseconds; absent or not a number: 0
  double end_time = 0.0;
  // "speaker" of "additions" as sent; null when there is none.
  json::Json speaker;
  std::vector<EngineWord> words;
};

// Reads one element of the engine's "utterances" array. Anything that is not
// an object reads as an utterance without text (and so yields no cue); a
// word that is not an object reads as a word without text or times.
EngineUtterance engine_utterance_from_json(const json::Json& value);
// A non-array reads as an empty list.
std::vector<EngineUtterance> engine_utterances_from_json(const json::Json& list);

// A cue's speaker: a label of decimal digits becomes the integer it spells
// ('01' and '1' are the same speaker), any other label stays as sent.
class CueSpeaker {
 public:
  CueSpeaker() = default;  // no speaker
  static CueSpeaker from_label(const json::Json& label);

  // The JSON value of the cue's "speaker" member; an integer beyond 64 bits
  // is the JSON toolkit's exact big integer, written as its digits.
  const json::Json& to_json() const { return value_; }
  bool is_big_integer() const { return json::is_big_integer(value_); }

  friend bool operator==(const CueSpeaker& a, const CueSpeaker& b) { return a.value_ == b.value_; }

 private:
  json::Json value_;
};

}  // namespace qvn::asr
