/*
 * Reads the envelope through the shared JSON parser with its own options, and gives number and
 * text views that also cover integers beyond 64 bits.
 */
#include "local_providers/envelope_json.h"

#include <cstdint>

#include "base/numbers.h"

namespace qvn::local_providers {

using json::Json;

Json parse_envelope_json(std::string_view text) {
  json::ReadOptions options;
  options.exact_big_integers = true;
  options.max_depth = ENVELOPE_MAX_DEPTH;
  try {
    return json::parse(text, options);
  } catch (const json::ParseError& error) {
    // An over-long integer is just malformed text to the envelope's callers.
    if (error.kind == json::ParseError::Kind::OutOfRange) {
      // Only the kind changes; offset and text are carried over.
      throw json::ParseError(json::ParseError::Kind::Syntax, error.offset, error.what());
    }
    throw;
  }
}

// is_number() alone would miss big integers, which are held as binary values.
bool is_json_number(const Json& value) { return value.is_number() || is_big_integer(value); }

std::string value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return num::repr(value.get<double>());
    default:
      // Big integers land here too, and dumps writes their exact digits.
      return json::dumps(value);
  }
}

std::optional<double> numeric_value(const Json& value) { return json::number_value(value); }

}  // namespace qvn::local_providers
