/*
 * Trims UTF-8 text with one of two white-space sets and finds control characters by decoded code
 * point, not by byte.
 */
#include "local_providers/text_rules.h"

#include "base/text.h"

namespace qvn::local_providers {

namespace {

constexpr std::u32string_view kDetailTrimSet =
    U"\u0009\u000a\u000d\u0020\u0085\u00a0"
    U"\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    U"\u2028\u2029\u202f\u205f\u3000";

}  // namespace

std::string trim_text(std::string_view s) { return text::strip(s); }

std::string trim_detail(std::string_view s) { return text::strip_chars(s, kDetailTrimSet); }

bool has_control_character(std::string_view utf8) {
  for (char32_t cp : text::to_u32(utf8)) {
    // Tab, line feed and U+0085 count as control characters too, although kDetailTrimSet trims
    // them.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

}  // namespace qvn::local_providers
