#include "asr/clause_atoms.h"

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
  std::int64_t k = j;
  while (k > 0 && at(k - 1) == U' ') --k;
  std::int64_t m = j;
  while (m < n && at(m) == U' ') ++m;
  return k > 0 && m < n && _is_ascii_word_char(at(k - 1)) && _is_ascii_word_char(at(m));
}

std::int64_t _cut_left(std::u32string_view text, std::int64_t j, std::int64_t lo) {
  while (j > lo && _is_unsafe_cut(text, j)) --j;
  return j;
}

void hard_split_lengths(std::u32string_view atom, std::vector<std::size_t>& out) {
  std::u32string_view rest = atom;
  while (static_cast<std::int64_t>(rest.size()) > RESEG_MAX_CHARS) {
    std::int64_t j = _cut_left(rest, RESEG_PACK_CHARS, 8);
    if (j <= 8) {
      // No safe cut in 9..26: take the first safe one further right, or
      // give up just before the last character.
      j = RESEG_PACK_CHARS;
      const auto last = static_cast<std::int64_t>(rest.size()) - 1;
      while (j < last && _is_unsafe_cut(rest, j)) ++j;
    }
    out.push_back(static_cast<std::size_t>(j));
    rest = rest.substr(static_cast<std::size_t>(j));
  }
  if (!rest.empty()) out.push_back(rest.size());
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
