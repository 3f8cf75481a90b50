#include "render/subtitle_wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace {

using qvn::render::_char_units;
using qvn::render::_wrap_event_text;

std::string ideographs(int n) {
  std::u32string s;
  for (int i = 0; i < n; ++i) s += static_cast<char32_t>(0x4E00 + i);
  return qvn::text::to_utf8(s);
}

struct WrapCase {
  std::string text;
  long long width, margin;
  double font;
  std::string expected;
};

TEST(SubtitleWrap, Table) {
  const std::string letters70(70, 'a');
  const std::string mixed = ideographs(7) + std::string(45, 'b') + "cccccc";
  const std::vector<WrapCase> cases = {
      {ideographs(40), 1920, 60, 56, ideographs(31) + "\\N" + ideographs(40).substr(31 * 3)},
      {"We will meet at the station tomorrow morning before the train leaves for the coast", 1920, 60, 56,
       "We will meet at the station tomorrow morning before the\\Ntrain leaves for the coast"},
      {letters70, 1920, 60, 56, std::string(58, 'a') + "\\N" + std::string(12, 'a')},
      {mixed, 1920, 60, 56, ideographs(7) + std::string(45, 'b') + "\\Ncccccc"},
      {ideographs(20), 1080, 34, 100, ideographs(9) + "\\N" + ideographs(18).substr(27) + "\\N" + ideographs(20).substr(54)},
      {"Hello 世界 and more text here", 400, 16, 30, "Hello 世界 and more\\Ntext here"},
      // Narrow canvas: two font sizes per line, four characters a line.
      {"abc", 10, 60, 56, "abc"},
      {"abcdefghij", 10, 60, 56, "abcd\\Nefgh\\Nij"},
      // Blank pieces vanish; a piece needing no break is trimmed both ends.
      {"", 1920, 60, 56, ""},
      {" \u3000 ", 1920, 60, 56, ""},
      {"one\\N\\N\\N  two  ", 1920, 60, 56, "one\\Ntwo"},
      // A piece that needs breaking keeps its leading spaces on its first line.
      {"   " + std::string(62, 'a'), 1920, 60, 56,
       "   " + std::string(55, 'a') + "\\N" + std::string(7, 'a')},
      // The break after a punctuation mark keeps it; after a space drops it.
      {std::string(50, 'a') + "," + std::string(20, 'b'), 1920, 60, 56,
       std::string(50, 'a') + ",\\N" + std::string(20, 'b')},
      // Fullwidth escapes are wide.
      {"＼｛｝" + ideographs(30), 1920, 60, 56, "＼｛｝" + ideographs(28) + "\\N" + ideographs(30).substr(84)},
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(_wrap_event_text(c.text, c.width, c.margin, c.font), c.expected) << c.text;
  }
}

TEST(SubtitleWrap, CharacterUnits) {
  EXPECT_EQ(_char_units(U'a'), 0.55);
  EXPECT_EQ(_char_units(0x2E7F), 0.55);
  EXPECT_EQ(_char_units(0x2E80), 1.0);
  EXPECT_EQ(_char_units(0x1F600), 1.0);
}

}  // namespace
