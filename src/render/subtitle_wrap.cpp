/*
 * Wraps subtitle text by estimated character widths. The event-level function turns canvas width,
 * margins and font size into a line budget in font-size units, splits the text at hard breaks it
 * already has, and sends each piece through the line wrapper. That wrapper adds up widths until
 * the budget is filled, cuts, and carries the remainder into the next line. Finished lines are
 * joined again with "\N".
 */
#include "render/subtitle_wrap.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace qvn::render {

namespace {

// The exact comparison holds because _char_units returns the literal 1.0 for wide characters.
bool is_wide(char32_t ch) { return _char_units(ch) == 1.0; }

bool breaks_after(char32_t ch) { return _WRAP_BREAK_AFTER.find(ch) != std::u32string_view::npos; }

std::u32string_view rstrip(std::u32string_view s) {
  while (!s.empty() && text::is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string_view lstrip(std::u32string_view s) {
  while (!s.empty() && text::is_space(s.front())) s.remove_prefix(1);
  return s;
}

double units_of(std::u32string_view s) {
  double width = 0.0;
  for (char32_t ch : s) width += _char_units(ch);
  return width;
}

}  // namespace

double _char_units(char32_t ch) { return ch > 0x2E7F ? 1.0 : 0.55; }

std::vector<std::u32string> _wrap_line(std::u32string_view text, double units_per_line) {
  std::vector<std::u32string> lines;
  std::u32string current;
  double width = 0.0;
  for (char32_t ch : text) {
    current += ch;
    width += _char_units(ch);
    // The minimum of four characters keeps a very narrow canvas from producing shorter cuts, even
    // when the width is already used up.
    if (width < units_per_line || current.size() < 4) continue;
    // The rightmost of the last 13 positions where the line may break; a
    // line without one is cut hard after the character that filled it.
    const std::size_t length = current.size();
    // Starting no lower than 4 keeps k - 1 in range, stops the unsigned k from wrapping below zero
    // and makes each cut consume at least four characters. The length test guards the subtraction
    // in the same way. At length 58 the loop tries positions 57 down to 45.
    const std::size_t lowest = std::max<std::size_t>(4, length >= 13 ? length - 13 : 0);
    std::size_t cut = length;
    for (std::size_t k = length - 1; k >= lowest; --k) {
      if (breaks_after(current[k - 1]) || is_wide(current[k - 1]) || is_wide(current[k])) {
        cut = k;
        break;
      }
    }
    const std::u32string_view whole(current);
    // Can be empty when the cut part is all spaces; _wrap_event_text skips such lines.
    lines.emplace_back(rstrip(whole.substr(0, cut)));
    // A copy is needed because whole views the buffer of current, which the next statement
    // replaces.
    std::u32string rest(lstrip(whole.substr(cut)));
    current = std::move(rest);
    // Measured afresh, since the carried text has lost its leading spaces.
    width = units_of(current);
  }
  std::u32string_view last = lstrip(rstrip(current));
  if (!last.empty()) lines.emplace_back(last);
  return lines;
}

std::string _wrap_event_text(std::string_view escaped_text, long long play_res_x, long long margin_lr,
                             double font_size) {
  // max(available, 2 x font size) / max(font size, 1); the second quotient
  // is exactly 2 for any font size of at least 1, even past overflow.
  const double available = static_cast<double>(play_res_x - 2 * margin_lr) - font_size * 0.4;
  const double twice = font_size * 2;
  const double divisor = std::max(font_size, 1.0);
  const double units_per_line =
      available >= twice ? available / divisor : (font_size >= 1.0 ? 2.0 : twice / divisor);
  std::string out;
  auto add_piece = [&](std::string_view piece) {
    for (const std::u32string& line : _wrap_line(text::to_u32(piece), units_per_line)) {
      if (line.empty()) continue;
      // Adding the separator before a line, and only after earlier output, avoids a leading,
      // trailing or doubled break.
      if (!out.empty()) out += "\\N";
      out += text::to_utf8(line);
    }
  };
  std::size_t start = 0;
  for (std::size_t at; (at = escaped_text.find("\\N", start)) != std::string_view::npos; start = at + 2) {
    add_piece(escaped_text.substr(start, at - start));
  }
  add_piece(escaped_text.substr(start));
  return out;
}

}  // namespace qvn::render
