/*
 * Gives decoded JSON values Python's behaviour for reading members, subtracting, printing and
 * comparing as dict keys. member turns a missing key into null, and cue_length builds on it,
 * handing start and end to py_subtract only when the duration is null. For keys, append_identity
 * writes a value as canonical text; same_key compares two such texts and KeyIndex hashes them, so
 * both agree on which keys are one. Wrong operand or container types surface as
 * std::invalid_argument naming the Python type.
 */
#include "tts/task_fields.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace qvn::tts {

using json::Json;

Json member(const Json& value, std::string_view key) {
  if (!value.is_object()) {
    throw std::invalid_argument(fmt::format("'{}' object has no attribute 'get'", py_type_name(value)));
  }
  auto it = value.find(key);
  return it == value.end() ? Json() : *it;
}

namespace {

bool is_integral(const Json& v) {
  return v.is_boolean() || v.is_number_integer();
}

bool is_numeric(const Json& v) {
  return v.is_boolean() || v.is_number();
}

}  // namespace

Json py_subtract(const Json& end, const Json& start) {
  if (!is_numeric(end) || !is_numeric(start)) {
    throw std::invalid_argument(
        fmt::format("unsupported operand type(s) for -: '{}' and '{}'", py_type_name(end), py_type_name(start)));
  }
  // The exact path needs operands that fit int64. is_number_integer also holds for unsigned
  // values, so those are ruled out here. 5 - true gives the integer 4; INT64_MIN - 1 overflows and
  // drops to the subtraction below.
  if (is_integral(end) && is_integral(start) && !end.is_number_unsigned() && !start.is_number_unsigned()) {
    const std::int64_t a = end.is_boolean() ? end.get<bool>() : end.get<std::int64_t>();
    const std::int64_t b = start.is_boolean() ? start.get<bool>() : start.get<std::int64_t>();
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
  }
  return *json::number_value(end) - *json::number_value(start);
}

Json cue_length(const Json& cue) {
  Json duration = member(cue, "duration");
  // Only null counts as absent: a duration of 0 is returned as it is, even beside an end. Start 5
  // and end 6.5 without a duration give 1.5; with either one missing the result stays null.
  if (duration.is_null()) {
    Json start = member(cue, "start");
    Json end = member(cue, "end");
    if (!start.is_null() && !end.is_null()) duration = py_subtract(end, start);
  }
  return duration;
}

std::string_view py_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return json::is_big_integer(value) ? "int" : "object";
  }
}

std::string text_or_empty(const Json& value) {
  if (json::is_falsy(value)) return {};
  return value.is_string() ? value.get<std::string>() : json::py_str(value);
}

std::string label_text(const Json& value) {
  return value.is_null() ? "None" : json::py_str(value);
}

namespace {

// Appends the identity of v to out; false when v holds a NaN. Every part
// ends in a delimiter or carries its length, so a nesting reads one way.
bool append_identity(std::string& out, const Json& v, bool nested) {
  switch (v.type()) {
    case Json::value_t::null:
      out += 'n';
      return true;
    case Json::value_t::boolean:
      // At the top a dict key: True is 1. Inside a list it is no number.
      out += nested ? (v.get<bool>() ? "b1" : "b0") : (v.get<bool>() ? "i1;" : "i0;");
      return true;
    case Json::value_t::number_integer:
      out += fmt::format("i{};", v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += fmt::format("i{};", v.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return false;
      // An integral float is the integer of the same value (-0.0 is 0),
      // written with all its digits.
      if (d == 0) {
        // Catches -0.0 too, which the format below would write as "-0", a different key from 0.
        out += "i0;";
      } else if (std::isfinite(d) && d == std::trunc(d)) {
        // Full digits make 1e20 match a big integer written as 1 and twenty zeros.
        out += fmt::format("i{:.0f};", d);
      } else {
        out += fmt::format("f{};", d);
      }
      return true;
    }
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // The length keeps a text from imitating a delimiter: ["a", "b"] becomes "[2:s1:as1:b]".
      out += fmt::format("s{}:", s.size());
      out += s;
      return true;
    }
    case Json::value_t::array:
      out += fmt::format("[{}:", v.size());
      for (const Json& e : v) {
        if (!append_identity(out, e, true)) return false;
      }
      out += ']';
      return true;
    case Json::value_t::object:
      out += fmt::format("{{{}:", v.size());
      for (const auto& [k, e] : v.items()) {
        out += fmt::format("s{}:", k.size());
        out += k;
        if (!append_identity(out, e, true)) return false;
      }
      out += '}';
      return true;
    default:
      // An exact big integer: its digits, as an integral float has them.
      if (json::is_big_integer(v)) {
        out += "i" + json::big_integer_digits(v) + ";";
        return true;
      }
      out += "x" + json::dumps(v) + ";";
      return true;
  }
}

}  // namespace

std::optional<std::string> key_identity(const Json& key) {
  std::string out;
  // A NaN deep in a list stops the walk with text already appended, so the partial text is
  // dropped.
  if (!append_identity(out, key, false)) return std::nullopt;
  return out;
}

bool same_key(const Json& a, const Json& b) {
  const std::optional<std::string> x = key_identity(a);
  // Two empty optionals compare equal, so without the test of x a NaN key would match another NaN.
  return x && x == key_identity(b);
}

std::optional<std::size_t> KeyIndex::find(const Json& key) const {
  const std::optional<std::string> id = key_identity(key);
  if (!id) return std::nullopt;
  auto it = positions_.find(*id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

std::size_t KeyIndex::insert(const Json& key, std::size_t position) {
  std::optional<std::string> id = key_identity(key);
  // The caller's own position comes back, so each NaN key starts a group that find never returns.
  if (!id) return position;
  // try_emplace keeps the first position: 1 stored at 0, then 1.0 offered with 3, returns 0.
  return positions_.try_emplace(std::move(*id), position).first->second;
}

}  // namespace qvn::tts
