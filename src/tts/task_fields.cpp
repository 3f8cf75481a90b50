#include "tts/task_fields.h"

#include <fmt/format.h>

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

bool same_key(const Json& a, const Json& b) {
  if (is_numeric(a) && is_numeric(b)) {
    if (is_integral(a) && is_integral(b)) {
      const Json x = a.is_boolean() ? Json(static_cast<int>(a.get<bool>())) : a;
      const Json y = b.is_boolean() ? Json(static_cast<int>(b.get<bool>())) : b;
      return x == y;
    }
    return *json::number_value(a) == *json::number_value(b);
  }
  return a == b;
}

}  // namespace qvn::tts
