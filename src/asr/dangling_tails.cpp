/*
 * Walks neighbouring utterances from left to right and, where the earlier one breaks off without
 * punctuation, moves the text after its last mark into the next one. Each pair is changed in
 * place, so a tail can travel on through later pairs, and blank utterances are erased only after
 * the walk. Word timestamps set the new boundary when the tail maps onto words; without words the
 * cut is placed by character count.
 */
#include "asr/dangling_tails.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

#include "asr/char_util.h"
#include "asr/clause_atoms.h"
#include "asr/word_alignment.h"

namespace qvn::asr {

namespace {

void reattach_pair(EngineUtterance& u, EngineUtterance& v) {
  const std::u32string_view u_text = rstrip_view(u.text);
  if (u_text.empty() || v.text.empty()) return;
  if (!(u.speaker == v.speaker)) return;
  const double gap = (v.start_time - u.end_time) / 1000.0;
  // The gap is in seconds, the times in milliseconds. An overlap of up to 0.2 s is accepted, and
  // the negated range also refuses a NaN gap.
  if (!(gap >= -0.2 && gap <= RESEG_TAIL_MAX_GAP)) return;
  if (is_clause_punct(u_text.back())) return;

  std::size_t tail_start = 0;
  for (std::size_t i = u_text.size(); i-- > 0;) {
    if (is_clause_punct(u_text[i])) {
      tail_start = i + 1;
      break;
    }
  }
  while (tail_start < u_text.size() && u_text[tail_start] == U' ') ++tail_start;
  const std::u32string_view tail = u_text.substr(tail_start);
  if (tail.size() > RESEG_TAIL_MAX_CHARS) return;

  std::int32_t w0 = NO_WORD;
  std::int32_t last_kept = NO_WORD;
  if (auto char_word = _map_chars_to_words(u.text, u.words)) {
    for (std::size_t i = tail_start; i < char_word->size(); ++i) {
      if ((*char_word)[i] != NO_WORD) {
        w0 = (*char_word)[i];
        break;
      }
    }
    for (std::size_t i = tail_start; i-- > 0;) {
      if ((*char_word)[i] != NO_WORD) {
        last_kept = (*char_word)[i];
        break;
      }
    }
  }
  // When there are words but none maps to the tail, moving the text would part it from its
  // timestamps, so the pair stays as it is.
  if (!u.words.empty() && w0 == NO_WORD) return;

  const bool space = _is_ascii_word_char(tail.back()) || _is_ascii_word_char(v.text.front());
  std::u32string joined;
  joined.reserve(tail.size() + 1 + v.text.size());
  joined.append(tail);
  if (space) joined.push_back(U' ');
  joined.append(v.text);

  if (w0 != NO_WORD) {
    const auto first = u.words.begin() + w0;
    v.start_time = first->start_time;
    // Read the end time before the erase below, since one word may span the cut and be both
    // last_kept and w0.
    if (last_kept != NO_WORD) u.end_time = u.words[static_cast<std::size_t>(last_kept)].end_time;
    std::vector<EngineWord> moved;
    moved.reserve(static_cast<std::size_t>(u.words.end() - first) + v.words.size());
    moved.insert(moved.end(), std::make_move_iterator(first), std::make_move_iterator(u.words.end()));
    moved.insert(moved.end(), std::make_move_iterator(v.words.begin()),
                 std::make_move_iterator(v.words.end()));
    v.words = std::move(moved);
    u.words.erase(first, u.words.end());
  } else {
    const double u_dur = std::max(u.end_time - u.start_time, 0.0);
    const double len = static_cast<double>(std::max<std::size_t>(u_text.size(), 1));
    // With tail_start 0 the cut falls on u.start_time, so v takes over the whole span.
    const double cut_ms = u.start_time + std::trunc(u_dur * static_cast<double>(tail_start) / len);
    v.start_time = cut_ms;
    u.end_time = cut_ms;
  }
  // u_text views u.text: build the new text before replacing either.
  std::u32string kept(rstrip_view(u_text.substr(0, tail_start)));
  v.text = std::move(joined);
  u.text = std::move(kept);
}

}  // namespace

std::vector<EngineUtterance> _reattach_dangling_tails(std::vector<EngineUtterance> utterances) {
  // Writing i + 1 < size() also covers an empty vector, where size() - 1 would wrap.
  for (std::size_t i = 0; i + 1 < utterances.size(); ++i) reattach_pair(utterances[i], utterances[i + 1]);
  std::erase_if(utterances, [](const EngineUtterance& u) { return is_blank(u.text); });
  return utterances;
}

}  // namespace qvn::asr
