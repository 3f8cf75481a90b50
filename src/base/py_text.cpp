#include "base/py_text.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"

namespace qvn::json {

namespace {

// repr of a text: single quotes unless only double quotes avoid escaping;
// control characters escaped as Python does.
void append_repr_text(std::string& out, const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (char32_t c : text::to_u32(s)) {
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      out += text::to_utf8(c);
    }
  }
  out += quote;
}

void append_repr(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      append_repr_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_repr_text(out, key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
    default:
      out += py_str(v);
  }
}

}  // namespace

std::string py_str(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return num::repr(value.get<double>());
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string out;
      append_repr(out, value);
      return out;
    }
    default:  // an exact big integer; nothing else reaches here from a parse
      return is_big_integer(value) ? big_integer_digits(value) : std::string();
  }
}

double py_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      if (std::optional<double> v = num::parse_float(s)) return *v;
      std::string shown;
      append_repr_text(shown, s);
      throw std::invalid_argument("could not convert string to float: " + shown);
    }
    case Json::value_t::null:
      throw std::invalid_argument("float() argument must be a string or a real number, not 'NoneType'");
    case Json::value_t::array:
      throw std::invalid_argument("float() argument must be a string or a real number, not 'list'");
    case Json::value_t::object:
      throw std::invalid_argument("float() argument must be a string or a real number, not 'dict'");
    default:
      if (is_big_integer(value)) {
        // Past 64 bits: as Python, a value beyond the double range overflows.
        double d = std::strtod(big_integer_digits(value).c_str(), nullptr);
        if (std::isinf(d)) throw std::overflow_error("int too large to convert to float");
        return d;
      }
      throw std::invalid_argument("float() argument must be a string or a real number");
  }
}

}  // namespace qvn::json
