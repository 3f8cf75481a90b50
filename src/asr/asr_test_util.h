// Builders shared by the recognition text tests.
#pragma once

#include <string>
#include <vector>

#include "asr/engine_utterance.h"
#include "base/text.h"

namespace qvn::asr::test {

// Times default to zero for tests that look only at the text, which is converted from UTF-8 to
// code points.
inline EngineWord word(std::string text, double start = 0, double end = 0) {
  return {text::to_u32(text), start, end};
}

// Words in the given order, all with zero times.
inline std::vector<EngineWord> words_of(const std::vector<std::string>& texts) {
  std::vector<EngineWord> out;
  for (const auto& t : texts) out.push_back(word(t));
  return out;
}

// Without further arguments the speaker is JSON null and there are no word timings.
inline EngineUtterance utt(std::string text, double start, double end, json::Json speaker = nullptr,
                           std::vector<EngineWord> words = {}) {
  EngineUtterance u;
  u.text = text::to_u32(text);
  u.start_time = start;
  u.end_time = end;
  u.speaker = std::move(speaker);
  u.words = std::move(words);
  return u;
}

}  // namespace qvn::asr::test
