/*
 * Converts text between generalized UTF-8 bytes, code points and ICU's UTF-16, and strips or
 * measures it code point by code point. Byte input is read through next_cp and byte output is
 * written through wtf8_append, so these two alone decide how malformed input and surrogates are
 * treated. The functions share no state.
 */
#include "translation/wtf8.h"

#include <unicode/utf16.h>

namespace qvn::translation {

namespace {

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Reads one code point at i; advances i. Invalid input yields U+FFFD and
// consumes one byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(); the loops in this namespace test that before each call.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t left = s.size() - i;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The length test comes first so that at(1) cannot read past the end. Lead bytes C0 and C1 are
  // left out because they could only encode ASCII in an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && is_cont(at(1))) {
    char32_t cp = ((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu);
    i += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && is_cont(at(1)) && is_cont(at(2))) {
    // After E0, a second byte below A0 would encode a value under U+0800, which has a shorter
    // form. Only the lead is consumed, so E0 80 80 yields three U+FFFD.
    if (b0 == 0xE0 && at(1) < 0xA0) {
      ++i;
      return 0xFFFD;
    }
    // Surrogates are not filtered out: ED A0 80 gives 0xD000 | 0x800 | 0 = 0xD800.
    char32_t cp = ((b0 & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
    i += 3;
    return cp;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && is_cont(at(1)) && is_cont(at(2)) &&
      is_cont(at(3))) {
    // Rejects overlong forms below U+10000 and values above U+10FFFF.
    if ((b0 == 0xF0 && at(1) < 0x90) || (b0 == 0xF4 && at(1) > 0x8F)) {
      ++i;
      return 0xFFFD;
    }
    char32_t cp = ((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) |
                  (at(3) & 0x3Fu);
    i += 4;
    return cp;
  }
  ++i;
  return 0xFFFD;
}

}  // namespace

std::u32string wtf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next_cp(s, i));
  return out;
}

void wtf8_append(std::string& out, char32_t cp) {
  // Surrogates pass this test and take the three-byte branch below.
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string wtf8_encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) wtf8_append(out, cp);
  return out;
}

bool py_isspace(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::u32string py_strip(std::u32string_view s) {
  // The e > b test stops the second loop at b, so blank input gives an empty string.
  std::size_t b = 0, e = s.size();
  while (b < e && py_isspace(s[b])) ++b;
  while (e > b && py_isspace(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::u32string py_rstrip(std::u32string_view s) {
  std::size_t e = s.size();
  while (e > 0 && py_isspace(s[e - 1])) --e;
  return std::u32string(s.substr(0, e));
}

// Malformed bytes come back as encoded U+FFFD, so the result can differ from the input even where
// nothing is stripped.
std::string py_strip(std::string_view s) { return wtf8_encode(py_strip(wtf8_decode(s))); }

std::u32string rstrip_chars(std::u32string_view s, std::u32string_view chars) {
  std::size_t e = s.size();
  while (e > 0 && chars.find(s[e - 1]) != std::u32string_view::npos) --e;
  return std::u32string(s.substr(0, e));
}

std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) n += next_cp(s, i) > 0xFFFF ? 2 : 1;
  return n;
}

// A high and a low surrogate stored as separate three-byte sequences become one valid pair here,
// and from_unicode then writes them as a single four-byte sequence.
icu::UnicodeString to_unicode(std::string_view s) {
  icu::UnicodeString out;
  std::size_t i = 0;
  while (i < s.size()) out.append(static_cast<UChar32>(next_cp(s, i)));
  return out;
}

std::string from_unicode(const icu::UnicodeString& s) {
  std::string out;
  const int32_t n = s.length();
  out.reserve(static_cast<std::size_t>(n));
  const char16_t* buf = s.getBuffer();
  // U16_NEXT advances i by one or two units, so the loop has no increment of its own.
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(buf, i, n, c);  // an unpaired surrogate comes back as itself
    wtf8_append(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace qvn::translation
