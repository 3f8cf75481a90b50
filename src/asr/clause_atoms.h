// Text primitives for cutting mostly-Chinese transcripts with embedded Latin
// words into subtitle cues: clauses that end at punctuation, and cut
// positions that never split an ASCII word or a space-joined Latin phrase.
// Everything counts code points; a cut at j falls between characters j-1
// and j.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::asr {

// Sentence ends: 。！？；!?; (the ASCII full stop is deliberately absent).
inline constexpr std::u32string_view RESEG_SENT_END = U"\u3002\uFF01\uFF1F\uFF1B!?;";
// Clause ends: ，、,：:
inline constexpr std::u32string_view RESEG_CLAUSE_END = U"\uFF0C\u3001,\uFF1A:";
inline constexpr std::int64_t RESEG_MAX_CHARS = 36;
inline constexpr std::int64_t RESEG_PACK_CHARS = 26;

bool is_sentence_end(char32_t ch);
// A member of either punctuation set.
bool is_clause_punct(char32_t ch);

// ASCII letter or digit.
bool _is_ascii_word_char(char32_t ch);

// Clauses in order, untrimmed, each ending with its punctuation mark (the
// last may have none); a trailing remainder of only white space is dropped.
std::vector<std::u32string> _split_atoms(std::u32string_view text);

// Whether cutting at j would split an ASCII word or a pair of ASCII words
// joined by U+0020 spaces. Positions at or beyond either end are safe.
bool _is_unsafe_cut(std::u32string_view text, std::int64_t j);

// _is_unsafe_cut for every cut of one text, worked out once, so that each
// test takes constant time however long the runs of spaces or words are.
// Positions are those of the whole text; a part of it is tested as the text
// that part alone would be.
class CutTable {
 public:
  CutTable() = default;
  explicit CutTable(std::u32string_view text) { reset(text); }
  // Starts over on another text, keeping the memory.
  void reset(std::u32string_view text);

  // _is_unsafe_cut(text.substr(begin, end - begin), j - begin).
  bool unsafe(std::int64_t j, std::int64_t begin, std::int64_t end) const;
  bool unsafe(std::int64_t j) const { return unsafe(j, 0, size_); }
  // _cut_left(text, j, lo).
  std::int64_t cut_left(std::int64_t j, std::int64_t lo) const;

 private:
  static constexpr std::uint32_t kSafe = UINT32_MAX;
  std::int64_t size_ = 0;
  // An unsafe cut j lies among the cuts from_[j]..to_[j] that one pair of
  // ASCII words (or two adjacent characters of one) makes unsafe; from_[j]
  // is kSafe for a safe cut. prev_safe_[j]: the last safe cut at or before j.
  std::vector<std::uint32_t> from_;
  std::vector<std::uint32_t> to_;
  std::vector<std::uint32_t> prev_safe_;
};

// j moved left to the nearest safe cut above lo; lo when there is none;
// j itself when j <= lo.
std::int64_t _cut_left(std::u32string_view text, std::int64_t j, std::int64_t lo);

// The lengths of what _split_atoms and _hard_split return, appended to out
// without building the texts.
void split_atom_lengths(std::u32string_view text, std::vector<std::size_t>& out);
void hard_split_lengths(std::u32string_view atom, std::vector<std::size_t>& out);
// The same for the atom that is cuts' text from begin to end.
void hard_split_lengths(const CutTable& cuts, std::int64_t begin, std::int64_t end,
                        std::vector<std::size_t>& out);

// Consecutive pieces of an over-long clause, cut at safe positions; the last
// piece is at most RESEG_MAX_CHARS long.
std::vector<std::u32string> _hard_split(std::u32string_view atom);

}  // namespace qvn::asr
