/*
 * Turns a JSON value into the text Python's str() would give it. A string at the top level comes
 * out bare, while strings inside a list or object, keys included, are quoted and escaped. py_str
 * answers scalars and plain text itself and passes containers to append_repr, which walks them
 * recursively and goes back to py_str for nested numbers, booleans and null.
 */
#include "asr/py_text.h"

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"

namespace qvn::asr {

namespace {

// repr of a text: single quotes unless only double quotes avoid escaping;
// control characters escaped as Python does.
void append_repr_text(std::string& out, const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Double quotes are chosen only when the text has a single quote and no double one: it's becomes
  // "it's". A text with both kinds stays in single quotes and gets its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (char32_t c : text::to_u32(s)) {
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      // Only the chosen quote or a backslash gets here, both ASCII, so the narrowing cast below
      // loses nothing.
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

void append_repr(std::string& out, const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::string:
      append_repr_text(out, v.get_ref<const std::string&>());
      return;
    case json::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json::Json& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case json::Json::value_t::object: {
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
      // Strings must be handled above, because py_str would return them without quotes.
      out += py_str(v);
  }
}

}  // namespace

std::string py_str(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::null: return "None";
    case json::Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::Json::value_t::number_float: return num::repr(value.get<double>());
    case json::Json::value_t::string: return value.get<std::string>();
    default: {
      std::string out;
      append_repr(out, value);
      return out;
    }
  }
}

}  // namespace qvn::asr
