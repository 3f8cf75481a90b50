// Linear scans for the entity kinds whose patterns would backtrack
// quadratically on long digit or token chains ("1.1.1.1...", "a.a.a..."):
// each finds exactly the non-overlapping matches, left to right, of
//   percentage  (?i)(?<!\w)[+-]?\d+(?:[.,]\d+)*\s*(?:%|percent\b)
//   money       (?i)(?:[$€£¥]\s*[+-]?\d+(?:[.,]\d+)*
//                      |[+-]?\d+(?:[.,]\d+)*\s*(?:USD|EUR|GBP|CNY|RMB|元|美元|欧元|英镑|人民币)(?!\w))
//   model       (?i)(?<![A-Za-z0-9])(?=[A-Za-z0-9._/+:-]*[A-Za-z])(?=[A-Za-z0-9._/+:-]*\d)
//                   [A-Za-z0-9][A-Za-z0-9._/+:-]*(?![A-Za-z0-9])
// with \w = [\p{L}\p{N}_], \d = \p{Nd}, \s = Python white space, and case
// ignored by simple lower-case forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::translation {

// s holds the lower-case ASCII literal lit at pos, ignoring case the way a
// case-insensitive pattern does (with the letters that fold onto i, k, s).
bool ci_at(const std::u32string& s, std::size_t pos, std::u32string_view lit);

std::vector<std::u32string> scan_percentages(const std::u32string& s);
std::vector<std::u32string> scan_money(const std::u32string& s);
std::vector<std::u32string> scan_model_tokens(const std::u32string& s);

}  // namespace qvn::translation
