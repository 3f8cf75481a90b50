// JSON text in the form the backend's peers expect (Python's json module
// defaults), and the strict reader every input document goes through.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::json {

using Json = nlohmann::ordered_json;

// Keep: non-ASCII characters written as they are (the default).
// Escape: every character above U+007E (and U+007F) written as lower-case
// \uXXXX, astral characters as surrogate pairs.
enum class Ascii { Keep, Escape };

// One line, ", " between members and elements, ": " after keys, keys in
// build order, floats as Python's repr, NaN/Infinity/-Infinity as bare tokens,
// big integers (see ReadOptions::exact_big_integers) as their digits.
std::string dumps(const Json& value, Ascii mode = Ascii::Keep);

// Appends the JSON string literal (with quotes) of UTF-8 text to out.
void append_quoted(std::string& out, std::string_view utf8, Ascii mode = Ascii::Keep);

struct ParseError : std::runtime_error {
  enum class Kind { Syntax, Bom, TooDeep, NonFinite, OutOfRange, BadUtf8 };
  ParseError(Kind kind, std::size_t offset, const std::string& message)
      : std::runtime_error(message), kind(kind), offset(offset) {}
  Kind kind;
  std::size_t offset;
};

struct ReadOptions {
  // NaN, Infinity and -Infinity tokens: accepted (as Python does) or refused.
  bool allow_non_finite = true;
  // A number too large for a double: infinity (as Python does) or refused.
  bool overflow_to_infinity = true;
  // Integers beyond 64 bits: read as doubles, or refused.
  bool big_integers_as_double = true;
  // Integers beyond 64 bits keep their exact digits as a tagged binary
  // value (is_big_integer); this wins over big_integers_as_double. Integers
  // longer than MAX_INTEGER_DIGITS digits are then refused as OutOfRange.
  bool exact_big_integers = false;
  // A leading U+FEFF is reported as ParseError::Kind::Bom unless allowed.
  bool allow_bom = false;
  std::size_t max_depth = 512;
};

// The bound Python puts on integer text conversion.
inline constexpr std::size_t MAX_INTEGER_DIGITS = 4300;

// Parses exactly one JSON document (surrounding JSON white space allowed).
// Strings must be valid UTF-8; escaped lone surrogates are refused.
Json parse(std::string_view text, const ReadOptions& options = {});

// Reads the whole file and parses it as above. A file that cannot be read
// throws std::runtime_error: "[Errno N] <reason>: '<path>'".
Json parse_file(const std::string& path, const ReadOptions& options = {});

// An integer beyond 64 bits read with ReadOptions::exact_big_integers.
bool is_big_integer(const Json& value);
// Its decimal digits, with "-" when negative.
std::string big_integer_digits(const Json& value);
// Such an integer made from its digits (no leading zeros, "-" when negative).
Json big_integer(std::string_view digits);

// Whether dumps writes standard JSON for the value: no NaN or infinity
// anywhere inside (what Python's json.dumps refuses with allow_nan=False),
// and nothing without a JSON text form.
bool is_strict_json(const Json& value);

// Python truthiness: null, false, 0, 0.0, "", [] and {} are falsy.
bool is_falsy(const Json& value);

// The number a decoded value holds: numbers, true and false as 1 and 0,
// exact big integers as the nearest double; nullopt for anything else.
std::optional<double> number_value(const Json& value);

// Python float() of a decoded value: numbers as they are, true and false as
// 1 and 0, text through num::parse_float ("nan" and "inf" included).
// Throws std::invalid_argument, worded as Python's error, for text that is
// no number and for null, arrays and objects; std::overflow_error for an
// exact big integer beyond the double range.
double py_float(const Json& value);

// Python str() of a decoded value, the plain text a value stands for: a
// string itself, True/False, None, integers by their digits (exact big
// integers too), floats as repr; lists and objects in Python's repr form.
std::string py_str(const Json& value);

}  // namespace qvn::json
