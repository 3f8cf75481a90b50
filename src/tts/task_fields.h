// Reading the members of manifest cues as the batch steps read them: a
// missing member and null alike, numbers as Python would combine them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>

#include "base/json.h"

namespace qvn::tts {

// The member's value; null when it is missing. Throws std::invalid_argument
// when value is not an object.
json::Json member(const json::Json& value, std::string_view key);

// end - start with Python's arithmetic: two integers (booleans count as
// 0 and 1) give an integer, else a float. Throws std::invalid_argument
// ("unsupported operand type(s) for -: 'str' and 'float'") for anything else.
json::Json py_subtract(const json::Json& end, const json::Json& start);

// A cue's length: its duration; when that is null, start is not null and
// end is not null, end - start.
json::Json cue_length(const json::Json& cue);

// Python's type name of a decoded value ("str", "int", "NoneType", ...).
std::string_view py_type_name(const json::Json& value);

// A named value as text: "" for a falsy one (Python's "value or ''"),
// a text as it is, anything else as Python's str().
std::string text_or_empty(const json::Json& value);

// The text a label is printed as: Python's str(), so null is "None".
std::string label_text(const json::Json& value);

// Equality of two values as keys of a Python dict: numbers by exact value
// (1, 1.0 and true are one key), texts by content, text and number never;
// NaN equals nothing. Lists and objects compare element by element (in
// them true is no number).
bool same_key(const json::Json& a, const json::Json& b);

// The text two keys share exactly when same_key holds; nullopt for a key
// that equals nothing (one holding a NaN).
std::optional<std::string> key_identity(const json::Json& key);

// Positions of keys, found in constant time: grouping by speaker stays
// linear in the number of speakers.
class KeyIndex {
 public:
  // The position stored for key, or nullopt.
  std::optional<std::size_t> find(const json::Json& key) const;
  // The position stored for key; when there is none, stores and returns
  // position (a key that equals nothing is never stored).
  std::size_t insert(const json::Json& key, std::size_t position);
  void clear() { positions_.clear(); }
  void reserve(std::size_t keys) { positions_.reserve(keys); }

 private:
  std::unordered_map<std::string, std::size_t> positions_;
};

}  // namespace qvn::tts
