// Maps each character of a transcript to the engine word it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "asr/engine_utterance.h"

namespace qvn::asr {

// Entry value of a character that belongs to no word.
inline constexpr std::int32_t NO_WORD = -1;

// One entry per code point of text: the index of its word in words, or
// NO_WORD (punctuation, spaces, unmatched characters). Greedy, left to
// right, letter case ignored. nullopt when there are no words, or when fewer
// than 60 % of the words were got through (the displayed text no longer
// spells the words, so their timestamps cannot be trusted).
std::optional<std::vector<std::int32_t>> _map_chars_to_words(std::u32string_view text,
                                                             const std::vector<EngineWord>& words);

}  // namespace qvn::asr
