// Text taken from model replies may hold lone surrogates (a JSON or Python
// escape such as "\ud800" produces them). Such text is kept as generalized
// UTF-8: every surrogate code point encoded on its own in three bytes, so
// that the guards can still see and refuse it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace qvn::translation {

// Decodes generalized UTF-8; surrogate code points stay separate code
// points, any other invalid byte becomes U+FFFD.
std::u32string wtf8_decode(std::string_view s);
void wtf8_append(std::string& out, char32_t cp);
std::string wtf8_encode(std::u32string_view cps);

// Python's str.isspace.
bool py_isspace(char32_t cp);
std::u32string py_strip(std::u32string_view s);
std::u32string py_rstrip(std::u32string_view s);
std::string py_strip(std::string_view s);
// Removes every trailing code point that belongs to chars.
std::u32string rstrip_chars(std::u32string_view s, std::u32string_view chars);

// UTF-16 code units: a code point above U+FFFF counts 2, a lone surrogate 1.
std::size_t utf16_units(std::string_view s);

// Conversions for ICU; a lone surrogate stays one unpaired code unit.
icu::UnicodeString to_unicode(std::string_view s);
std::string from_unicode(const icu::UnicodeString& s);

}  // namespace qvn::translation
