/*
 * Checks the envelope reader and its value views together: which texts are refused and with what
 * kind, and how numbers, duplicate keys, escapes and truthiness come out of a parsed document.
 * Most checks parse real text first, so they cover the reader's options as well as the views.
 */
#include "local_providers/envelope_json.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace qvn::local_providers {
namespace {

using json::Json;
using Kind = json::ParseError::Kind;

// The Syntax returned after a successful parse is only a filler; ADD_FAILURE has already failed
// the test, even for a case that expects Syntax.
Kind failure_kind(const std::string& text) {
  try {
    parse_envelope_json(text);
  } catch (const json::ParseError& error) {
    return error.kind;
  }
  ADD_FAILURE() << "parsed: " << text;
  return Kind::Syntax;
}

TEST(EnvelopeJsonTest, RefusesWhatIsNotOneDocument) {
  struct Case {
    std::string text;
    Kind kind;
  };
  // The 5000-digit integer must come out as Syntax, not OutOfRange. The 100000 open brackets are
  // never closed, yet TooDeep wins, so the depth limit acts before the end of the text is reached.
  const Case cases[] = {
      {"", Kind::Syntax},
      {" \n\t ", Kind::Syntax},
      {"\xEF\xBB\xBF{}", Kind::Bom},
      {"{} x", Kind::Syntax},
      {"{}{}", Kind::Syntax},
      {"{\"a\": 1,}", Kind::Syntax},
      {"[1,]", Kind::Syntax},
      {"01", Kind::Syntax},
      {"1.", Kind::Syntax},
      {"-", Kind::Syntax},
      {"{'a': 1}", Kind::Syntax},
      {"\"tab\there\"", Kind::Syntax},
      {"\"\\ud800\"", Kind::Syntax},
      {"\"\\udc00\"", Kind::Syntax},
      {"\"\\x41\"", Kind::Syntax},
      {"nan", Kind::Syntax},
      {"{\"a\" 1}", Kind::Syntax},
      {std::string(5000, '7'), Kind::Syntax},
      {std::string(100000, '['), Kind::TooDeep},
      {std::string(ENVELOPE_MAX_DEPTH + 1, '[') + std::string(ENVELOPE_MAX_DEPTH + 1, ']'), Kind::TooDeep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_kind(c.text), c.kind) << c.text.substr(0, 40);
  }
  // Exactly 512 levels still parse; the table above holds 513.
  const std::string deepest = std::string(ENVELOPE_MAX_DEPTH, '[') + std::string(ENVELOPE_MAX_DEPTH, ']');
  EXPECT_NO_THROW(parse_envelope_json(deepest));
}

TEST(EnvelopeJsonTest, ReadsNumbersAsTheShellWritesThem) {
  // The u64 and i64 values are the outer limits of the native integer types, and "big" and "nbig"
  // lie beyond them. 1e-400 is too small for a double and becomes zero, while -0 is an integer and
  // loses its sign.
  const Json doc = parse_envelope_json(
      " {\"nan\": NaN, \"inf\": Infinity, \"ninf\": -Infinity, \"huge\": 1e400, \"nhuge\": -1E+400,"
      " \"tiny\": 1e-400, \"big\": 123456789012345678901234567890, \"nbig\": -99999999999999999999,"
      " \"u64\": 18446744073709551615, \"i64\": -9223372036854775808, \"frac\": 2.50, \"zero\": -0}\n");
  EXPECT_TRUE(std::isnan(doc["nan"].get<double>()));
  EXPECT_EQ(doc["inf"].get<double>(), INFINITY);
  EXPECT_EQ(doc["ninf"].get<double>(), -INFINITY);
  EXPECT_EQ(doc["huge"].get<double>(), INFINITY);
  EXPECT_EQ(doc["nhuge"].get<double>(), -INFINITY);
  EXPECT_EQ(doc["tiny"].get<double>(), 0.0);
  EXPECT_TRUE(is_big_integer(doc["big"]));
  EXPECT_EQ(value_text(doc["big"]), "123456789012345678901234567890");
  EXPECT_EQ(value_text(doc["nbig"]), "-99999999999999999999");
  EXPECT_DOUBLE_EQ(*numeric_value(doc["big"]), 1.2345678901234568e29);
  EXPECT_EQ(value_text(doc["u64"]), "18446744073709551615");
  EXPECT_EQ(value_text(doc["i64"]), "-9223372036854775808");
  EXPECT_EQ(value_text(doc["frac"]), "2.5");
  EXPECT_EQ(value_text(doc["zero"]), "0");
  EXPECT_TRUE(is_json_number(doc["big"]));
  EXPECT_FALSE(is_json_number(Json(true)));
}

TEST(EnvelopeJsonTest, LaterDuplicateKeyWinsAtTheFirstPlace) {
  // The last value replaces the first whole, but "a" stays ahead of "b".
  const Json doc = parse_envelope_json(R"({"a": 1, "b": 2, "a": {"x": "y"}})");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "a");
  EXPECT_EQ(doc["a"]["x"], "y");
}

TEST(EnvelopeJsonTest, DecodesStringEscapes) {
  const Json doc = parse_envelope_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "中文"])");
  EXPECT_EQ(doc[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ(doc[1], "é😀");
  EXPECT_EQ(doc[2], "中文");
}

TEST(EnvelopeJsonTest, LooseViewsFollowTruthinessAndTextRules) {
  const Json doc = parse_envelope_json(
      R"([null, false, 0, 0.0, -0.0, "", [], {}, true, 1, NaN, " ", [0], {"a": 1}, 1e99999, 7.25, 100000000000000000000])");
  // Runs in step with the array above, so a value added there needs its entry here, and the fixed
  // indexes below shift. NaN, a single space and [0] are not falsy.
  const bool falsy[] = {true, true, true, true, true, true, true, true,
                        false, false, false, false, false, false, false, false, false};
  for (std::size_t i = 0; i < doc.size(); ++i) EXPECT_EQ(is_falsy(doc[i]), falsy[i]) << i;

  EXPECT_EQ(value_text(doc[8]), "true");
  EXPECT_EQ(value_text(doc[12]), "[0]");
  EXPECT_EQ(value_text(doc[13]), R"({"a": 1})");
  EXPECT_EQ(value_text(doc[14]), "inf");
  EXPECT_EQ(value_text(doc[15]), "7.25");
  EXPECT_EQ(value_text(doc[16]), "100000000000000000000");
  EXPECT_EQ(numeric_value(doc[8]), 1.0);
  // Tests for no value at all: an empty string has no number, not even zero.
  EXPECT_FALSE(numeric_value(doc[5]));
}

}  // namespace
}  // namespace qvn::local_providers
