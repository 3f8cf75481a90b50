/*
 * Writes code points as a quoted, escaped literal in the style of Python's repr. append_py_repr
 * picks the quote and handles each code point in turn, asking py_isprintable whether a non-ASCII
 * one may appear as itself; that in turn relies on ICU's categories and on py_assigned.
 */
#include "base/py_text.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"

namespace qvn::text {

namespace {

// Characters added in a later major Unicode version count as unassigned, so output does not change
// with a newer ICU.
constexpr std::uint8_t kPythonUnicodeMajor = 14;

}  // namespace

bool py_assigned(char32_t cp) {
  if (cp > 0x10FFFF || u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) return false;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  return age[0] <= kPythonUnicodeMajor;
}

bool py_isprintable(char32_t cp) {
  // Must come before the switch, where U+0020 would be refused as a space separator.
  if (cp == U' ') return true;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return py_assigned(cp);
  }
}

void append_py_repr(std::string& out, std::u32string_view cps) {
  const bool has_single = cps.find(U'\'') != std::u32string_view::npos;
  const bool has_double = cps.find(U'"') != std::u32string_view::npos;
  // it's gives "it's"; with both kinds present single quotes stay and each ' inside is escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (char32_t c : cps) {
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c > 0x7F && c <= 0x10FFFF && py_isprintable(c)) {
      out += to_utf8(c);
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += quote;
}

std::string py_repr(std::u32string_view cps) {
  std::string out;
  append_py_repr(out, cps);
  return out;
}

}  // namespace qvn::text
