// Unicode text helpers: everything counts code points unless it says
// otherwise, and white space is Python's str.isspace set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::text {

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The sequence starting at s[pos]: its code point (U+FFFD when invalid) and
// its size in bytes (for an invalid one, its maximal invalid subpart, so a
// scan that steps by size replaces exactly as to_u32 does). pos < s.size().
struct CodePoint {
  char32_t cp;
  std::size_t size;
  bool valid;
};
CodePoint decode_one(std::string_view s, std::size_t pos);

// Decodes UTF-8; invalid sequences become U+FFFD (Python's errors="replace").
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view cps);
std::string to_utf8(char32_t cp);
// Bytes from a child process or a file, invalid sequences replaced.
std::string decode_lossy(std::string_view bytes);
// A text that may hold lone surrogates, each encoded on its own in three
// bytes (generalized UTF-8, as texts decoded from model replies do): one
// U+FFFD per surrogate, other invalid bytes as decode_lossy replaces them.
std::string decode_lossy_text(std::string_view text);

std::size_t length(std::string_view utf8);         // code points
std::size_t utf16_length(std::string_view utf8);   // UTF-16 code units
// The first n code points (never cuts inside a sequence).
std::string cut(std::string_view utf8, std::size_t n);

bool is_space(char32_t cp);  // Python's str.isspace
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strip with an explicit set of characters (Python's s.strip(chars)).
std::string strip_chars(std::string_view s, std::u32string_view chars);
// Strip the code points for which drop is true, at both ends.
std::string strip_if(std::string_view s, bool (*drop)(char32_t));
// Python's str.split() with no argument.
std::vector<std::string> split_whitespace(std::string_view s);
// Every occurrence of from replaced by to, left to right, without
// rescanning what was put in (an empty from changes nothing).
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Text from outside (a file name, a model name) made safe to put in one log
// line: control characters (C0, DEL, C1) and the two Unicode line and
// paragraph separators become escapes (\n, \r, \t, \xNN, \uNNNN), so no
// name can end a line or start one that a reader would take for protocol.
// Everything else, invalid UTF-8 bytes included, is kept.
std::string escape_controls(std::string_view s);
// Python's str.splitlines().
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// Full Unicode mappings (a text may grow: "İ" lowers to two code points).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfc(std::string_view s);

// ASCII-only case mapping, for protocol names (headers, month names).
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qvn::text
