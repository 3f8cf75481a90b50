// Spreads a translation whose line count came back wrong over the source
// lines, using the sentence lengths the translator reports for the source
// text and for the translation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qvn::translation {

// Consecutive pieces of text, lengths in code points. A piece past the end
// is cut or empty; a negative length gives an empty piece.
std::vector<std::string> _split_by_lengths(std::string_view text,
                                           const std::vector<std::int64_t>& lengths);

// One trimmed string per source line, or nullopt when the sentence lengths
// are missing, empty or of different counts. item is the "translations"
// element of the reply (with "text" and "sentLen"), integers beyond 64 bits
// read exactly (json::ReadOptions::exact_big_integers). Throws
// std::invalid_argument for a "sentLen" that is no object, a length that is
// no integer, or a "text" that is no string.
std::optional<std::vector<std::string>> _align_by_sentlen(const std::vector<std::string>& src_lines,
                                                          const json::Json& item);

}  // namespace qvn::translation
