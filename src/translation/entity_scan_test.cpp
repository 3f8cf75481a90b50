/*
 * Checks the hand-written entity scans against the regular expressions they stand for, on random
 * strings built from awkward pieces, and then feeds very long chains through the guards that use
 * such entities.
 */
#include "translation/entity_scan.h"

#include <random>

#include <gtest/gtest.h>

#include "translation/output_guards.h"
#include "translation/py_regex.h"
#include "translation/wtf8.h"

namespace qvn::translation {
namespace {

// Converts to the regex engine's text and back so both sides compare as code points.
std::vector<std::u32string> regex_all(const PyRegex& re, const std::u32string& s) {
  std::vector<std::u32string> out;
  for (const auto& m : re.find_all(to_unicode(wtf8_encode(s)))) out.push_back(wtf8_decode(from_unicode(m)));
  return out;
}

// The scans must agree with the patterns they replace on every input.
TEST(EntityScan, AgreesWithThePatterns) {
  const PyRegex percentage(R"((?i)(?<!\w)[+-]?\d+(?:[.,]\d+)*\s*(?:%|percent\b))");
  const PyRegex money(
      "(?i)(?:[$\u20AC\u00A3\u00A5]\\s*[+-]?\\d+(?:[.,]\\d+)*|[+-]?\\d+(?:[.,]\\d+)*\\s*"
      "(?:USD|EUR|GBP|CNY|RMB|元|美元|欧元|英镑|人民币)(?!\\w))");
  const PyRegex model(
      R"((?i)(?<![A-Za-z0-9])(?=[A-Za-z0-9._/+:-]*[A-Za-z])(?=[A-Za-z0-9._/+:-]*\d)[A-Za-z0-9][A-Za-z0-9._/+:-]*(?![A-Za-z0-9]))");

  // The mix aims at the edges: İ and ı match i when case is ignored, U+0663 is a decimal digit
  // outside ASCII, and U+3000 is white space.
  const std::u32string pieces[] = {
      U"1", U"2", U"0", U".", U",", U"%", U" ", U"\u3000", U"a", U"Z", U"x", U"_", U"-", U"+",
      U"/", U":", U"percent", U"PerCent", U"$", U"€", U"£", U"¥", U"USD", U"usd", U"元",
      U"美元", U"人民币", U"RMB", U"中", U"İ", U"ı", U"\u0663", U"é", U"\n", U"(", U"gpt",
  };
  // The fixed seed repeats the same strings on each run, so a failure can be reproduced. Length 0
  // covers empty input.
  std::mt19937 rng(20241221);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(0, 14);
  for (int round = 0; round < 4000; ++round) {
    std::u32string s;
    for (int k = len(rng); k > 0; --k) s += pieces[pick(rng)];
    const std::string shown = wtf8_encode(s);
    ASSERT_EQ(scan_percentages(s), regex_all(percentage, s)) << shown;
    ASSERT_EQ(scan_money(s), regex_all(money, s)) << shown;
    ASSERT_EQ(scan_model_tokens(s), regex_all(model, s)) << shown;
  }
}

TEST(EntityScan, LongChainsStayLinear) {
  // No unit completes a percentage or an amount, so each start fails; backtracking would show as
  // run time, not as a failed expectation.
  for (const char* unit : {"1.", "a.", "1,", "a1.", "-1", "1 "}) {
    std::string line;
    while (line.size() < 100000) line += unit;
    const ProtectedEntities e = _protected_entities(line);
    EXPECT_TRUE(e.percentage.empty()) << unit;
    EXPECT_TRUE(e.money.empty()) << unit;
    EXPECT_EQ(_protected_entity_error(line, line), "") << unit;
  }
}

}  // namespace
}  // namespace qvn::translation
