// Moves a phrase head stranded at the end of one utterance (the engine cut
// at a pause mid-phrase) to the front of the same speaker's next utterance.
#pragma once

#include <vector>

#include "asr/engine_utterance.h"

namespace qvn::asr {

inline constexpr std::size_t RESEG_TAIL_MAX_CHARS = 12;
inline constexpr double RESEG_TAIL_MAX_GAP = 2.0;

// The utterances in order, tails moved with their word timestamps (or by a
// proportional cut when the giver has no words); utterances left without
// text are dropped.
std::vector<EngineUtterance> _reattach_dangling_tails(std::vector<EngineUtterance> utterances);

}  // namespace qvn::asr
