#include "asr/char_util.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace qvn::asr {

char32_t lower_key(char32_t ch) {
  if (ch < 0x80) return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch;
  // U+0130 is the one character whose unconditional full lower-case form
  // has two code points ("i" + U+0307); no other character lowers to that
  // pair, so the character itself is a key no single-point form can equal.
  if (ch == 0x130) return ch;
  // CJK symbols, kana, Bopomofo, the Han ideographs and Hangul syllables
  // have no case: skip the table lookup for the bulk of Chinese text.
  if ((ch >= 0x3000 && ch < 0xA000) || (ch >= 0xAC00 && ch < 0xD7A4)) return ch;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(ch)));
}

std::u32string_view strip_view(std::u32string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && text::is_space(s[b])) ++b;
  while (e > b && text::is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::u32string_view rstrip_view(std::u32string_view s) {
  std::size_t e = s.size();
  while (e > 0 && text::is_space(s[e - 1])) --e;
  return s.substr(0, e);
}

bool is_blank(std::u32string_view s) {
  for (char32_t c : s) {
    if (!text::is_space(c)) return false;
  }
  return true;
}

}  // namespace qvn::asr
