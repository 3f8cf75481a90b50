// The envelope's JSON reader and the loose value views its members need.
//
// The envelope is read with the rules the shell's documents have always been
// read with: NaN/Infinity tokens, a number too large for a double is an
// infinity, a later duplicate key wins (at the first key's place), and an
// integer of any size keeps its exact digits. Integers beyond 64 bits are
// held as a tagged binary value so that their text stays exact.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qvn::local_providers {

inline constexpr std::size_t ENVELOPE_MAX_DEPTH = 512;

// The shared strict reader with those rules. Throws json::ParseError:
// Kind::Bom for a leading byte-order mark, Kind::TooDeep past
// ENVELOPE_MAX_DEPTH nested containers, Kind::BadUtf8 for text that is not
// UTF-8, Kind::Syntax for anything else (an over-long integer included).
json::Json parse_envelope_json(std::string_view text);

using json::big_integer_digits;
using json::is_big_integer;

// Any number (not a boolean), big integers included.
bool is_json_number(const json::Json& value);

using json::is_falsy;

// A string as it is; an integer as its decimal digits; a fraction as its
// shortest round-trip form; anything else as its JSON text.
std::string value_text(const json::Json& value);

// The numeric value, for comparisons (true counts as 1, false as 0).
// Big integers give their nearest double (an infinity past the range).
std::optional<double> numeric_value(const json::Json& value);

}  // namespace qvn::local_providers
