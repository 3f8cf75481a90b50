// Text rules shared by the envelope reader, the language mapping and the
// error detail cleaner. Lengths and cuts count code points.
#pragma once

#include <string>
#include <string_view>

namespace qvn::local_providers {

// Python's str.strip(): the full white-space set, at both ends.
std::string trim_text(std::string_view s);

// Like trim_text without U+000B, U+000C and U+001C..U+001F: the set the
// error detail cleaner trims.
std::string trim_detail(std::string_view s);

// A code point below U+0020 or in U+007F..U+009F.
bool has_control_character(std::string_view utf8);

}  // namespace qvn::local_providers
