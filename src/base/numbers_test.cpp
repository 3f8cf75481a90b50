/*
 * Checks the number parsers and formatters against results that follow Python's rules. Most tests
 * walk a table of inputs and name the current one in a trace, so a failure shows which row broke.
 * Parsed and rounded doubles are mostly compared as repr text, which tells -0.0 from 0.0 and lets
 * one NaN match another, so a fault in repr can also fail those tests. One test reads a golden
 * table from the source tree, and another changes the process locale and then restores it.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace qvn::num {
namespace {

constexpr auto kNone = std::nullopt;

TEST(ParseInt, FollowsPythonIntRules) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The bounds differ by sign: 9223372036854775808 is refused as a positive number but accepted
  // after a minus. A superscript two is refused because it is not a decimal digit character.
  // Literals such as "\xff" "1" are split because a hex escape would otherwise take the following
  // digit as part of itself.
  const Case cases[] = {
      {"+5", 5}, {" 7 ", 7}, {"1_000", 1000}, {"-0", 0}, {"007", 7}, {"0_0", 0},
      {"\u0661\u0662", 12}, {"\uff11\uff12", 12}, {" \u3000 42\u2028", 42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"5.0", kNone}, {"", kNone}, {"   ", kNone}, {"1__0", kNone}, {"_1", kNone}, {"1_", kNone},
      {"- 5", kNone}, {"+-5", kNone}, {"+", kNone}, {"1 2", kNone}, {"0x10", kNone}, {"1e3", kNone},
      {"\u00b2", kNone}, {"9223372036854775808", kNone}, {"-9223372036854775809", kNone},
      {"99999999999999999999999", kNone}, {"\xff" "1", kNone},
      // Only the white space int() skips, and only the digits its Unicode data knows.
      {"\v7\f", 7}, {"9\x1f", kNone}, {"\x1c" "9", kNone}, {"\U00011F51", kNone}, {"\U0001E4F2", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_int(c.text), c.want);
  }
  // The explicit length keeps the NUL in the text; a plain C string would end before it and parse
  // as 12.
  EXPECT_EQ(parse_int(std::string("12\0", 3)), kNone);
}

TEST(ParseFloat, FollowsPythonFloatRules) {
  struct Case {
    const char* text;
    const char* want;  // repr of the result, or nullptr when refused
  };
  // Rows near the limits pin the rounding: 2.4703282292062328e-324 lies just above half the
  // smallest double, so it rounds up to 5e-324 instead of down to zero. The long runs of zeros
  // overflow or underflow through digit position, and the twenty-digit exponents check that only
  // their sign decides between infinity and zero.
  const Case cases[] = {
      {".5", "0.5"}, {"5.", "5.0"}, {"1e400", "inf"}, {"-1e-400", "-0.0"}, {"1_0.5", "10.5"},
      {"1e1_0", "10000000000.0"}, {"inf", "inf"}, {"-Infinity", "-inf"}, {"+nAn", "nan"},
      {"iNfInItY", "inf"}, {"5e-324", "5e-324"}, {"2.4703282292062328e-324", "5e-324"},
      {" 1.5\n", "1.5"}, {"1_000.000_1", "1000.0001"}, {"+.5e-3", "0.0005"}, {"-0", "-0.0"},
      {"1.7976931348623159e308", "inf"}, {"\u0661.\u0662", "1.2"}, {"0001.5000", "1.5"},
      {"1" "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000",
       "inf"},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000001e5",
       "0.0"},
      {"1e-99999999999999999999", "0.0"}, {"1e99999999999999999999", "inf"}, {"0e99999", "0.0"},
      {"1_.5", nullptr}, {"1._5", nullptr}, {"1e_1", nullptr}, {"infinit", nullptr}, {"0x10", nullptr},
      {"1e", nullptr}, {"e5", nullptr}, {".", nullptr}, {"", nullptr}, {"1,5", nullptr}, {"1.5f", nullptr},
      {"nan(1)", nullptr}, {"in_f", nullptr}, {"--1", nullptr}, {"1e+", nullptr}, {"0x1p3", nullptr},
      {"\v1.5\f", "1.5"}, {"\x1f" "1.5", nullptr}, {"1.5\x1e", nullptr}, {"\U00011F51.5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto got = parse_float(c.text);
    if (!c.want) {
      EXPECT_EQ(got, kNone);
    } else {
      // Leaves the test on an unexpected refusal, since the next line dereferences the optional.
      ASSERT_TRUE(got);
      EXPECT_EQ(repr(*got), c.want);
    }
  }
}

TEST(ParseFloat, IgnoresTheProcessLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that the pointer refers to.
  std::string saved = old ? old : "C";
  // The second locale is tried only if the first is missing. When both fail the locale is
  // unchanged, so skipping needs no restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  // EXPECT rather than ASSERT lets the test go on after a mismatch and reach the line that
  // restores the locale.
  EXPECT_EQ(parse_float("1.5"), 1.5);
  EXPECT_EQ(parse_float("1,5"), kNone);
  EXPECT_EQ(fixed(1.5, 2), "1.50");
  EXPECT_EQ(repr(0.25), "0.25");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// Builds a double from its 64-bit pattern in hex, so 3ff0000000000000 gives 1.0. This keeps the
// golden inputs exact and independent of the parser under test.
double from_bits(const std::string& hex) {
  std::uint64_t b = std::stoull(hex, nullptr, 16);
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// repr, round(x, n) and "%.*f" of a few thousand doubles, from Python.
TEST(NumberFormatting, MatchesPythonGoldenTable) {
  std::ifstream in(QVN_SOURCE_DIR "/src/base/testdata/numbers_golden.tsv");
  ASSERT_TRUE(in);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    // Columns are kind, bits, a and b. For "repr", a is the expected text; for "round" and the
    // remaining kind, a is the digit count and b the expected text.
    std::istringstream fields(line);
    std::string kind, hex, a, b;
    std::getline(fields, kind, '\t');
    std::getline(fields, hex, '\t');
    std::getline(fields, a, '\t');
    std::getline(fields, b, '\t');
    double x = from_bits(hex);
    SCOPED_TRACE(line);
    if (kind == "repr") {
      EXPECT_EQ(repr(x), a);
    } else if (kind == "round") {
      EXPECT_EQ(repr(py_round(x, std::stoi(a))), b);
    } else {
      EXPECT_EQ(fixed(x, std::stoi(a)), b);
    }
    ++checked;
  }
  // Without this, an empty or cut-off table would pass with few or no comparisons.
  EXPECT_GT(checked, 1000);
}

TEST(Repr, SpecialValuesAndExponentForms) {
  // The rows sit on both sides of the switch to exponent form: decimal exponents from -4 to 15
  // print plainly, so 0.0001 stays as it is while 1e-5 and 1e16 change.
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1.2345e20, "1.2345e+20"},
      {1e300, "1e+300"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(repr(v), want);
}

TEST(PyRound, TiesAndLimits) {
  struct Case {
    double x;
    int n;
    double want;
  };
  // 2.675 is stored slightly below the tie and gives 2.67, while 0.125 is an exact tie and goes to
  // the even 0.12. With n = -2, 1250.0 splits into "12" and "50", a tie that keeps the even 12;
  // the fraction in 1250.4 breaks the tie upward to 1300.
  const Case cases[] = {
      {0.0625, 3, 0.062}, {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {1e300, 2, 1e300},
      {2.5, 0, 2.0},      {3.5, 0, 4.0},    {-2.5, 0, -2.0},  {1250.0, -2, 1200.0}, {1250.4, -2, 1300.0},
      {1350.0, -2, 1400.0}, {5.0, -1, 0.0}, {15.0, -1, 20.0}, {0.1, 400, 0.1}, {123.0, -400, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.n);
    EXPECT_EQ(repr(py_round(c.x, c.n)), repr(c.want));
  }
  EXPECT_EQ(repr(py_round(-0.001, 2)), "-0.0");
  EXPECT_TRUE(std::isnan(py_round(std::numeric_limits<double>::quiet_NaN(), 2)));
  EXPECT_EQ(py_round(-std::numeric_limits<double>::infinity(), 2), -std::numeric_limits<double>::infinity());
  // The leading 1 is followed by 797..., so it rounds up to 2e308, beyond the largest double.
  EXPECT_THROW(py_round(1.7976931348623157e308, -308), std::overflow_error);
}

TEST(RoundHalfEven, Ties) {
  const std::pair<double, double> cases[] = {
      {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, -0.0}, {-1.5, -2.0}, {2.4999999999999996, 2.0}, {1e300, 1e300}};
  for (const auto& [x, want] : cases) {
    EXPECT_EQ(round_half_even(x), want) << x;
    // Checked apart from the value because -0.0 == 0.0 is true.
    EXPECT_EQ(std::signbit(round_half_even(x)), std::signbit(want)) << x;
  }
}

TEST(Fixed, MatchesPrintfIncludingSpecialValues) {
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(-0.0, 1), "-0.0");
  EXPECT_EQ(fixed(1e20, 0), "100000000000000000000");
  EXPECT_EQ(fixed(std::numeric_limits<double>::infinity(), 2), "inf");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
  EXPECT_EQ(fixed(std::numeric_limits<double>::quiet_NaN(), 2), "nan");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::quiet_NaN(), 2), "nan");
  EXPECT_EQ(fixed(1.5, -1), "1.500000");
}

}  // namespace
}  // namespace qvn::num
