// Line wrapping of dialogue texts without font metrics: every character is
// a fixed fraction of the font size wide, and a full line breaks near its
// end after punctuation or a space, or next to a wide (CJK) character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn::render {

// The characters a line may break after (the last one is a space).
inline constexpr std::u32string_view _WRAP_BREAK_AFTER = U"，。！？；、：,.!?;: ";

// 1.0 for code points from U+2E80 on (CJK, kana, Hangul, fullwidth forms and
// everything beyond), 0.55 for all others; widths are in font sizes.
double _char_units(char32_t ch);

// The lines of one piece without hard breaks.
std::vector<std::u32string> _wrap_line(std::u32string_view text, double units_per_line);

// An escaped dialogue text with ASS hard breaks ("\N") inserted so that no
// line exceeds the canvas width less both side margins; blank lines vanish.
// font_size is an integer value (kept in a double so any size is exact).
std::string _wrap_event_text(std::string_view escaped_text, long long play_res_x, long long margin_lr,
                             double font_size);

}  // namespace qvn::render
