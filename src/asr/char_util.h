// Per-character helpers for recognition texts held as code points.
#pragma once

#include <string>
#include <string_view>

namespace qvn::asr {

// A value that is equal for two characters exactly when their full Unicode
// lower-case forms (compared as strings) are equal. Cheap enough to run on
// every character of a transcript.
char32_t lower_key(char32_t ch);

// Python's str.strip() / rstrip() on code points.
std::u32string_view strip_view(std::u32string_view s);
std::u32string_view rstrip_view(std::u32string_view s);
// True when every character is white space (the empty text included).
bool is_blank(std::u32string_view s);

}  // namespace qvn::asr
