/*
 * Finds where a transcript may be cut: first into clauses that end at punctuation, then, for a
 * clause over RESEG_MAX_CHARS, into pieces that keep ASCII words whole where they can. The length
 * functions do the work and append code point counts to the caller's vector; the string versions
 * replay those counts as consecutive substrings. CutTable works out in one pass what
 * _is_unsafe_cut finds by scanning around a single cut, and hard_split_lengths asks it about the
 * part of the clause still left.
 */
#include "asr/clause_atoms.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace qvn::asr {

bool is_sentence_end(char32_t ch) {
  switch (ch) {
    case U'\u3002': case U'\uFF01': case U'\uFF1F': case U'\uFF1B': case U'!': case U'?': case U';':
      return true;
    default:
      return false;
  }
}

bool is_clause_punct(char32_t ch) {
  switch (ch) {
    case U'\uFF0C': case U'\u3001': case U',': case U'\uFF1A': case U':':
      return true;
    default:
      return is_sentence_end(ch);
  }
}

bool _is_ascii_word_char(char32_t ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

namespace {

bool has_non_space(std::u32string_view s) {
  for (char32_t c : s) {
    if (!text::is_space(c)) return true;
  }
  return false;
}

}  // namespace

// The lengths may add up to less than text.size(), because a blank remainder is not counted: two
// spaces after a final mark leave no entry. Two marks in a row give a clause of length 1.
void split_atom_lengths(std::u32string_view text, std::vector<std::size_t>& out) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_clause_punct(text[i])) {
      out.push_back(i + 1 - begin);
      begin = i + 1;
    }
  }
  if (has_non_space(text.substr(begin))) out.push_back(text.size() - begin);
}

std::vector<std::u32string> _split_atoms(std::u32string_view text) {
  std::vector<std::size_t> lengths;
  split_atom_lengths(text, lengths);
  std::vector<std::u32string> out;
  out.reserve(lengths.size());
  std::size_t pos = 0;
  for (std::size_t len : lengths) {
    out.emplace_back(text.substr(pos, len));
    pos += len;
  }
  return out;
}

bool _is_unsafe_cut(std::u32string_view text, std::int64_t j) {
  const auto n = static_cast<std::int64_t>(text.size());
  if (j <= 0 || j >= n) return false;
  auto at = [&](std::int64_t i) { return text[static_cast<std::size_t>(i)]; };
  if (_is_ascii_word_char(at(j - 1)) && _is_ascii_word_char(at(j))) return true;
  // Widen over the spaces on both sides of j; the cut is unsafe when both runs stop at word
  // characters. In "ab  cd", j = 3 gives k = 2 and m = 4, so b and c are tested.
  std::int64_t k = j;
  while (k > 0 && at(k - 1) == U' ') --k;
  std::int64_t m = j;
  while (m < n && at(m) == U' ') ++m;
  return k > 0 && m < n && _is_ascii_word_char(at(k - 1)) && _is_ascii_word_char(at(m));
}

void CutTable::reset(std::u32string_view text) {
  // Positions are stored in 32 bits and kSafe is the marker for a safe cut, so no position may
  // reach that value.
  if (text.size() >= kSafe) throw std::length_error("text too long to cut");
  const auto n = static_cast<std::uint32_t>(text.size());
  size_ = n;
  from_.assign(n + 1, kSafe);
  to_.assign(n + 1, kSafe);
  prev_safe_.assign(n + 1, 0);
  // A run of spaces between two ASCII word characters makes every cut from
  // its start to its end unsafe; so does the cut between two word characters.
  std::uint32_t j = 1;
  while (j < n) {
    if (_is_ascii_word_char(text[j - 1]) && _is_ascii_word_char(text[j])) {
      // A cut inside a word depends on its two neighbours alone, so its range is the single cut j.
      from_[j] = to_[j] = j;
      ++j;
      continue;
    }
    if (text[j] == U' ' && _is_ascii_word_char(text[j - 1])) {
      std::uint32_t m = j;
      while (m < n && text[m] == U' ') ++m;
      if (m < n && _is_ascii_word_char(text[m])) {
        for (std::uint32_t k = j; k <= m; ++k) {
          from_[k] = j;
          to_[k] = m;
        }
      }
      j = m;  // the cut at m is the one before a word character
      continue;
    }
    ++j;
  }
  // Must run left to right, as each entry may copy the one before. For "a b" cuts 1 and 2 are
  // unsafe, so the entries are 0, 0, 0, 3.
  for (std::uint32_t k = 1; k <= n; ++k) prev_safe_[k] = from_[k] == kSafe ? k : prev_safe_[k - 1];
}

bool CutTable::unsafe(std::int64_t j, std::int64_t begin, std::int64_t end) const {
  if (j <= 0 || j >= size_) return false;
  const std::uint32_t from = from_[static_cast<std::size_t>(j)];
  // Both word characters must lie inside the part: from > begin keeps the left one in, to < end
  // the right one. In "ab  cd" cut 3 has the range 2 to 4, so it is safe in the part from 2 to 6,
  // which starts with the spaces.
  return from != kSafe && from > begin && to_[static_cast<std::size_t>(j)] < end;
}

std::int64_t CutTable::cut_left(std::int64_t j, std::int64_t lo) const {
  if (j <= lo || !unsafe(j)) return j;
  // The table knows nothing of lo, so the nearest safe cut may lie left of it: safe cut 3 with lo
  // 5 gives 5.
  return std::max<std::int64_t>(prev_safe_[static_cast<std::size_t>(j)], lo);
}

std::int64_t _cut_left(std::u32string_view text, std::int64_t j, std::int64_t lo) {
  return CutTable(text).cut_left(j, lo);
}

void hard_split_lengths(const CutTable& cuts, std::int64_t begin, std::int64_t end,
                        std::vector<std::size_t>& out) {
  std::int64_t b = begin;
  // A remainder of up to 36 stays whole, so 37 Han characters give 26 and 11, but 36 give one
  // piece.
  while (end - b > RESEG_MAX_CHARS) {
    std::int64_t j = b + RESEG_PACK_CHARS;
    while (j > b + 8 && cuts.unsafe(j, b, end)) --j;
    if (j <= b + 8) {
      // No safe cut in 9..26: take the first safe one further right, or
      // give up just before the last character. The scan is paid for by
      // the piece it makes.
      j = b + RESEG_PACK_CHARS;
      // More than 36 characters remain here, so last lies to the right of j and the piece cannot
      // be empty; 50 letters without a break give 49 and 1.
      const std::int64_t last = end - 1;
      while (j < last && cuts.unsafe(j, b, end)) ++j;
    }
    out.push_back(static_cast<std::size_t>(j - b));
    b = j;
  }
  if (end > b) out.push_back(static_cast<std::size_t>(end - b));
}

void hard_split_lengths(std::u32string_view atom, std::vector<std::size_t>& out) {
  hard_split_lengths(CutTable(atom), 0, static_cast<std::int64_t>(atom.size()), out);
}

std::vector<std::u32string> _hard_split(std::u32string_view atom) {
  std::vector<std::size_t> lengths;
  hard_split_lengths(atom, lengths);
  std::vector<std::u32string> pieces;
  pieces.reserve(lengths.size());
  std::size_t pos = 0;
  for (std::size_t len : lengths) {
    pieces.emplace_back(atom.substr(pos, len));
    pos += len;
  }
  return pieces;
}

}  // namespace qvn::asr
