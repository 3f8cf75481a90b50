/*
 * Pins down the JSON writer, the strict reader and the Python-style conversions against fixed
 * expectations. Two tab-separated tables in the source tree feed the bulk checks, and the other
 * tests carry their inputs inline. Values built in golden_values are matched by name with the
 * texts that golden_rows loads, and the same texts are then parsed and dumped again. Most reader
 * tests judge a parsed value by the text dumps gives for it, so a fault in the writer can also
 * show up there. Refusals are checked by kind and byte offset, under option sets made by small
 * helper functions.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace qvn::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The values behind testdata/json_golden.tsv, built the way the Python
// generator builds them.
std::map<std::string, Json> golden_values() {
  // An entry added here needs a row of the same name in the table, because the golden test
  // compares the two sizes and looks up every row.
  std::map<std::string, Json> v;
  v["float_0.1"] = 0.1;
  // Python's repr changes to exponent form from 1e16 upwards and below 1e-4, and the entries lie
  // on both sides: 9999999999999998.0 and 0.0001 stay plain, while 1e16 becomes 1e+16 and 1e-5
  // becomes 1e-05.
  v["float_1e16"] = 1e16;
  v["float_1e-5"] = 1e-5;
  v["float_123456789012345680"] = 123456789012345680.0;
  v["float_5e-324"] = 5e-324;
  v["float_1e22"] = 1e22;
  v["float_neg_zero"] = -0.0;
  v["float_2.5e-07"] = 2.5e-07;
  v["float_1e15"] = 1e15;
  v["float_9999999999999998"] = 9999999999999998.0;
  v["float_0.0001"] = 0.0001;
  v["float_0.00001234"] = 0.00001234;
  v["float_max"] = 1.7976931348623157e308;
  v["float_min_normal"] = 2.2250738585072014e-308;
  // The sum is not the double nearest to 0.3, so its shortest exact text takes 17 digits:
  // 0.30000000000000004.
  v["float_0.1_plus_0.2"] = 0.1 + 0.2;
  v["float_100"] = 100.0;
  v["float_-2.75"] = -2.75;
  v["float_1e100"] = 1e100;
  v["float_123456.789"] = 123456.789;
  v["float_1.2345e20"] = 1.2345e20;
  v["float_-1.5e-10"] = -1.5e-10;
  v["float_zero"] = 0.0;
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["inf"] = kInf;
  v["neg_inf"] = -kInf;
  v["int_zero"] = 0;
  v["int_neg"] = -1;
  v["int_max"] = std::numeric_limits<std::int64_t>::max();
  v["int_min"] = std::numeric_limits<std::int64_t>::min();
  // This value does not fit a signed 64-bit integer, so it covers the unsigned number type.
  v["uint_max"] = std::numeric_limits<std::uint64_t>::max();
  v["true"] = true;
  v["false"] = false;
  v["null"] = nullptr;
  v["str_empty"] = "";
  // Built character by character because the first one is NUL, which would end a string taken from
  // a plain literal.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  v["str_controls"] = controls;
  v["str_del"] = "\x7f";
  v["str_separators"] = "\u2028\u2029";
  v["str_astral"] = "\U0001F600x\U00010000\U0010FFFF";
  v["str_cjk"] = "é中文ß";
  v["str_quotes"] = "a\"b\\c/d'e";
  // Holds a stray byte, cut-off sequences, an encoded surrogate, an overlong slash and a value
  // above U+10FFFF. The literal is split because a hex escape would swallow a following b, c, d or
  // e as another digit. The table text for it must be valid UTF-8, since the read-back test parses
  // that text.
  v["str_invalid_utf8"] = std::string("a\xff\xe0\x80" "b\xf0\x9f\x98" "c\xed\xa0\x80" "d\xc0\xaf" "e\xf4\x90\x80\x80");
  v["array_empty"] = Json::array();
  v["object_empty"] = Json::object();
  v["array_nested_empty"] = Json::array({Json::array({Json::array()}), Json::object()});
  Json inner = Json::object();
  inner["k"] = -0.0;
  // Json::array forces an array; a bare brace list can turn into an object when its elements look
  // like key and value pairs.
  v["array_mixed"] = Json::array({1, 2.5, nullptr, true, "x", Json::array(), inner});
  // The keys are deliberately out of alphabetical order, so a writer that sorted them would fail.
  Json order = Json::object();
  order["z"] = 1;
  order["a"] = 2;
  Json m = Json::object();
  Json b = Json::object();
  b["b"] = nullptr;
  m["y"] = Json::array({1, b});
  m["c"] = Json::object();
  order["m"] = m;
  v["object_order"] = order;
  // Keys need the same escaping as string values, so one holds a newline and two lie outside
  // ASCII.
  Json keys = Json::object();
  keys["键"] = "值";
  keys["a\nb"] = "\t";
  keys["😀"] = Json::array({kInf});
  v["object_unicode_keys"] = keys;
  return v;
}

// The expected texts of one named value, one for each Ascii mode.
struct GoldenRow {
  std::string name, keep, escape;
};

// Splits each line at its first two tabs, so every line must hold both. A tab inside a JSON string
// is written as an escape and cannot be taken for a separator. A missing file is reported with
// EXPECT because ASSERT needs a function returning void; the caller then gets an empty list.
std::vector<GoldenRow> golden_rows() {
  std::ifstream in(QVN_SOURCE_DIR "/src/base/testdata/json_golden.tsv", std::ios::binary);
  EXPECT_TRUE(in) << "golden table missing";
  std::vector<GoldenRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    rows.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  return rows;
}

TEST(JsonDumps, MatchesPythonGoldenTableInBothModes) {
  auto values = golden_values();
  auto rows = golden_rows();
  // Without this check, a value that has no row would go unnoticed, as the loop walks only the
  // rows.
  ASSERT_EQ(rows.size(), values.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = values.find(row.name);
    ASSERT_NE(it, values.end());
    EXPECT_EQ(dumps(it->second), row.keep);
    EXPECT_EQ(dumps(it->second, Ascii::Escape), row.escape);
  }
}

TEST(JsonParse, ReadsBackEveryGoldenTextInBothModes) {
  for (const auto& row : golden_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dumps(parse(row.keep)), row.keep);
    // Escaping changes only the spelling, so the escaped text must parse to the same value and
    // come back in the unescaped form.
    EXPECT_EQ(dumps(parse(row.escape)), row.keep);
  }
}

TEST(JsonDumps, AppendQuotedAppendsOneLiteral) {
  std::string out = "x=";
  append_quoted(out, "é\"\n", Ascii::Keep);
  append_quoted(out, "é", Ascii::Escape);
  EXPECT_EQ(out, "x=\"é\\\"\\n\"\"\\u00e9\"");
}

// The reader's depth limit does not apply to values built in code, so dumps has to handle this
// depth itself. The starting array plus 100000 wrappers gives 100001 brackets on each side.
TEST(JsonDumps, DeepValuesBuiltInCode) {
  Json v = Json::array();
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    // Moving keeps each turn cheap; a copy would duplicate the whole nest built so far.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  std::string text = dumps(v);
  EXPECT_EQ(text, std::string(100001, '[') + std::string(100001, ']'));
}

// Only a binary value tagged as a big integer has a text form, and this one carries no such tag.
TEST(JsonDumps, RefusesBinaryValues) {
  Json bin = Json::binary({1, 2, 3});
  EXPECT_THROW(dumps(bin), std::invalid_argument);
}

TEST(JsonParse, NumberTypes) {
  struct Case {
    const char* text;
    Json::value_t type;
    const char* dumped;
  };
  // The type is checked apart from the text, since signed and unsigned integers print alike.
  // 9223372036854775807 is the last signed value, one more becomes unsigned, and
  // 18446744073709551616 no longer fits 64 bits and becomes a double. An integer -0 loses its
  // sign, while -0.0 and the underflowing -1e-400 keep it.
  const Case cases[] = {
      {"1", Json::value_t::number_integer, "1"},
      {"-0", Json::value_t::number_integer, "0"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1E2", Json::value_t::number_float, "100.0"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"2.5e-7", Json::value_t::number_float, "2.5e-07"},
      {"9223372036854775807", Json::value_t::number_integer, "9223372036854775807"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"9223372036854775808", Json::value_t::number_unsigned, "9223372036854775808"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"1e400", Json::value_t::number_float, "Infinity"},
      {"-1e400", Json::value_t::number_float, "-Infinity"},
      {"-1e-400", Json::value_t::number_float, "-0.0"},
      {"NaN", Json::value_t::number_float, "NaN"},
      {"-Infinity", Json::value_t::number_float, "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json v = parse(c.text);
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(dumps(v), c.dumped);
  }
  // An integer of 401 digits lies beyond the double range, so by default it ends as infinity just
  // like 1e400.
  EXPECT_EQ(dumps(parse("1" + std::string(400, '0'))), "Infinity");
}

// One document that must be refused. The offset counts bytes from the start of the text, and a row
// without options runs under the defaults.
struct ErrorCase {
  std::string text;
  ParseError::Kind kind;
  std::size_t offset;
  ReadOptions options = {};
};

// Refuses only what exceeds the double range; an integer beyond 64 bits that still fits a double
// is accepted.
ReadOptions no_overflow() {
  ReadOptions o;
  o.overflow_to_infinity = false;
  return o;
}

// Here 18446744073709551616 is refused although a double could hold it, because turning big
// integers into doubles is off.
ReadOptions strict_numbers() {
  ReadOptions o;
  o.allow_non_finite = false;
  o.overflow_to_infinity = false;
  o.big_integers_as_double = false;
  return o;
}

ReadOptions exact_integers() {
  ReadOptions o;
  o.exact_big_integers = true;
  o.big_integers_as_double = false;  // the exact form wins
  return o;
}

TEST(JsonParse, RefusesBadDocumentsWithKindAndOffset) {
  using K = ParseError::Kind;
  // Offsets follow a pattern. A broken token is reported at its start, as with tru at 0, but a
  // number ends where it stops being valid, so 01 and 1. both fail at 1 on the leftover text. An
  // unterminated string points to its opening quote, a raw control character to itself, and a lone
  // surrogate to its backslash. A byte order mark has its own kind only at offset 0. The last two
  // rows have 4301 digits, one over the limit, and the minus sign is not counted.
  const ErrorCase cases[] = {
      {"", K::Syntax, 0},
      {"  ", K::Syntax, 2},
      {"[1,]", K::Syntax, 3},
      {"{\"a\": 1,}", K::Syntax, 8},
      {"[1 2]", K::Syntax, 3},
      {"01", K::Syntax, 1},
      {"1.", K::Syntax, 1},
      {"1e", K::Syntax, 1},
      {"-", K::Syntax, 0},
      {"-NaN", K::Syntax, 0},
      {"nan", K::Syntax, 0},
      {"tru", K::Syntax, 0},
      {"true false", K::Syntax, 5},
      {"{1: 2}", K::Syntax, 1},
      {"{\"a\" 1}", K::Syntax, 5},
      {"[", K::Syntax, 1},
      {"{\"a\": [1}", K::Syntax, 8},
      {"\f1", K::Syntax, 0},
      {"\xc2\xa0" "1", K::Syntax, 0},
      {"\"abc", K::Syntax, 0},
      {"\"a\x01\"", K::Syntax, 2},
      {"\"a\tb\"", K::Syntax, 2},
      {"\"\\x\"", K::Syntax, 1},
      {"\"\\u12\"", K::Syntax, 3},
      {"\"\\ud800\"", K::Syntax, 1},
      {"\"\\udc00\"", K::Syntax, 1},
      {"\"\\ud800\\u0041\"", K::Syntax, 1},
      {"\xEF\xBB\xBF[]", K::Bom, 0},
      {" \xEF\xBB\xBF[]", K::Syntax, 1},
      {"\xff", K::BadUtf8, 0},
      {"[\"a\xc0\xaf\"]", K::BadUtf8, 3},
      {"\"\xed\xa0\x80\"", K::BadUtf8, 1},
      {"[1, NaN]", K::NonFinite, 4, strict_numbers()},
      {"-Infinity", K::NonFinite, 0, strict_numbers()},
      {"1e400", K::OutOfRange, 0, strict_numbers()},
      {"[18446744073709551616]", K::OutOfRange, 1, strict_numbers()},
      {"[-1e309]", K::OutOfRange, 1, no_overflow()},
      {" 1" + std::string(400, '0'), K::OutOfRange, 1, no_overflow()},
      {"[1, 9" + std::string(MAX_INTEGER_DIGITS, '0') + "]", K::OutOfRange, 4, exact_integers()},
      {"-" + std::string(MAX_INTEGER_DIGITS + 1, '7'), K::OutOfRange, 0, exact_integers()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // Caught by hand because EXPECT_THROW would not give access to the kind and offset.
    try {
      parse(c.text, c.options);
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.kind, c.kind) << e.what();
      EXPECT_EQ(e.offset, c.offset) << e.what();
      // The message has to name the same offset as the field, so that someone reading only the
      // text can find the spot.
      EXPECT_NE(std::string(e.what()).find("offset " + std::to_string(c.offset)), std::string::npos) << e.what();
    }
  }
}

TEST(JsonParse, StrictNumberOptionsStillReadOrdinaryNumbers) {
  // Underflow is not overflow: -1e-400 still reads as -0.0 with every strict option set, and the
  // largest unsigned 64-bit integer is still accepted.
  EXPECT_EQ(dumps(parse("[1e308, -1e-400, 18446744073709551615]", strict_numbers())),
            "[1e+308, -0.0, 18446744073709551615]");
}

TEST(JsonParse, ExactBigIntegersKeepTheirDigits) {
  // Exactly at the digit limit, with the sign not counted, so this must still be read.
  const std::string longest = "-" + std::string(MAX_INTEGER_DIGITS, '8');
  const std::string text = "{\"big\": 123456789012345678901234567890, \"u64\": 18446744073709551615, "
                           "\"past\": 18446744073709551616, \"i64\": -9223372036854775808, "
                           "\"neg\": -9223372036854775809, \"float\": 1e400, \"frac\": 1.5, \"longest\": " +
                           longest + "}";
  const Json doc = parse(text, exact_integers());
  EXPECT_TRUE(is_big_integer(doc["big"]));
  EXPECT_EQ(big_integer_digits(doc["big"]), "123456789012345678901234567890");
  // Tagging starts only past 64 bits: the largest unsigned and smallest signed values stay
  // ordinary numbers, and their neighbours one step further out are tagged.
  EXPECT_TRUE(doc["u64"].is_number_unsigned());
  EXPECT_EQ(big_integer_digits(doc["past"]), "18446744073709551616");
  EXPECT_TRUE(doc["i64"].is_number_integer());
  EXPECT_EQ(big_integer_digits(doc["neg"]), "-9223372036854775809");
  // 1e400 is written as a float, so its digits are not kept. That is why the expected text below
  // has Infinity in place of this token.
  EXPECT_EQ(doc["float"].get<double>(), kInf);
  EXPECT_EQ(big_integer_digits(doc["longest"]), longest);
  // Written back as the same text, nested or not.
  EXPECT_EQ(dumps(doc), text.substr(0, text.find("1e400")) + "Infinity" + text.substr(text.find(", \"frac\"")));
  EXPECT_EQ(dumps(doc["big"]), "123456789012345678901234567890");

  // Without the option nothing is tagged.
  const Json loose = parse("[123456789012345678901234567890]");
  EXPECT_FALSE(is_big_integer(loose[0]));
  EXPECT_DOUBLE_EQ(loose[0].get<double>(), 1.2345678901234568e29);
  // The tag decides, not the content: untagged bytes that happen to be digits are not a big
  // integer.
  EXPECT_FALSE(is_big_integer(Json::binary({'1', '2'})));
}

TEST(JsonParse, AllowedBomIsSkipped) {
  ReadOptions o;
  o.allow_bom = true;
  EXPECT_EQ(dumps(parse("\xEF\xBB\xBF {\"a\": 1}", o)), "{\"a\": 1}");
}

TEST(JsonParse, NestingLimit) {
  ReadOptions o;
  o.max_depth = 3;
  // The outer array, the object and the inner array make exactly three levels. The refused text
  // below adds a fourth, whose bracket is at offset 8.
  EXPECT_EQ(dumps(parse("[{\"a\": []}]", o)), "[{\"a\": []}]");
  try {
    parse("[{\"a\": [[]]}]", o);
    ADD_FAILURE() << "accepted";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.kind, ParseError::Kind::TooDeep);
    EXPECT_EQ(e.offset, 8u);
  }
  const std::size_t deep = 100000;
  std::string text = std::string(deep, '[') + std::string(deep, ']');
  EXPECT_THROW(
      {
        try {
          parse(text);
        } catch (const ParseError& e) {
          EXPECT_EQ(e.kind, ParseError::Kind::TooDeep);
          // Rethrown so that EXPECT_THROW sees the exception after its kind has been checked.
          throw;
        }
      },
      ParseError);
  // A document at the default limit is still read.
  std::string at_limit = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(dumps(parse(at_limit)), at_limit);
}

TEST(JsonParse, DuplicateKeysKeepFirstPositionAndLastValue) {
  EXPECT_EQ(dumps(parse("{\"a\": 1, \"b\": 2, \"a\": 3}")), "{\"a\": 3, \"b\": 2}");
  // Enough members for the keyed lookup.
  std::string text = "{";
  std::string expected = "{";
  // Each tenth key is repeated later with its value negated, so the expected text already holds
  // the final value at the first position: k10 shows -10 between k9 and k11. For k0 the negated
  // integer is simply 0.
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    expected += std::string(i ? ", " : "") + "\"k" + std::to_string(i) + "\": " +
                std::to_string(i % 10 == 0 ? -i : i);
  }
  // Each repeat ends in a comma, so one more k0 follows to close the object without a trailing
  // comma, which the reader refuses.
  for (int i = 0; i < 40; i += 10) text += "\"k" + std::to_string(i) + "\": " + std::to_string(-i) + ", ";
  text += "\"k0\": 0}";
  expected += "}";
  EXPECT_EQ(dumps(parse(text)), expected);
}

TEST(JsonParse, StringEscapes) {
  // The raw literal passes the backslashes on to the parser. Upper-case hex digits are accepted
  // too: D834 and DD1E combine as 0x10000 + (0x34 << 10) + 0x11E = U+1D11E.
  Json v = parse(R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "\u0000", "\uD834\uDD1E", "raw é 😀"])");
  EXPECT_EQ(v[0].get<std::string>(), "é😀/\b\f\n\r\t\"\\");
  // The length is given explicitly because a literal holding only NUL would compare as an empty
  // string.
  EXPECT_EQ(v[1].get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(v[2].get<std::string>(), "\U0001D11E");
  EXPECT_EQ(v[3].get<std::string>(), "raw é 😀");
}

// Turns pairs of hex digits into bytes, so 7b7d becomes {}. The table stores its documents this
// way since they may contain tabs, newlines or invalid UTF-8 that would break its line format. An
// odd last digit is ignored.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Mutated documents: accepted or refused as Python's json.loads does, and
// read to the same value.
TEST(JsonParse, AgreesWithPythonOnMutatedDocuments) {
  std::ifstream in(QVN_SOURCE_DIR "/src/base/testdata/json_reader_golden.tsv", std::ios::binary);
  ASSERT_TRUE(in);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    const std::string text = unhex(line.substr(0, t1));
    const std::string verdict = line.substr(t1 + 1, t2 - t1 - 1);
    SCOPED_TRACE(::testing::PrintToString(text));
    // The third column is read only for accepted documents and holds the text dumps must produce;
    // any verdict other than ok means the document must be refused.
    if (verdict == "ok") {
      try {
        EXPECT_EQ(dumps(parse(text)), line.substr(t2 + 1));
      } catch (const ParseError& e) {
        ADD_FAILURE() << "refused: " << e.what();
      }
    } else {
      EXPECT_THROW(parse(text), ParseError);
    }
    ++rows;
  }
  // An empty or cut-off table would otherwise pass without testing anything.
  EXPECT_GT(rows, 900);
}

TEST(JsonParse, SurroundingWhiteSpace) {
  EXPECT_EQ(dumps(parse(" \t\r\n{ \"a\" :\n[ 1 , 2 ] }\n ")), "{\"a\": [1, 2]}");
}

TEST(JsonParse, ParseFileReadsOneDocumentOrSaysWhy) {
  testing::TempDir dir;
  EXPECT_EQ(dumps(parse_file(dir.write("a.json", "[{\"path\": \"\u914d.wav\"}]\n").string())),
            "[{\"path\": \"\u914d.wav\"}]");
  const std::string missing = (dir / "none.json").string();
  try {
    parse_file(missing);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The number and wording are those of the operating system's error, and the path appears
    // exactly as it was passed in.
    EXPECT_EQ(e.what(), "[Errno 2] No such file or directory: '" + missing + "'");
  }
  try {
    parse_file(dir.path().string());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the path open.
    EXPECT_EQ(std::string(e.what()).rfind("[Errno 21] Is a directory: ", 0), 0u);
  }
  EXPECT_THROW(parse_file(dir.write("bom.json", "\xef\xbb\xbf[]").string()), ParseError);
}

}  // namespace
}  // namespace qvn::json

TEST(JsonValues, PythonFloatAndStr) {
  using qvn::json::Json;
  // Text follows Python's float rules: outer spaces are dropped, an underscore may stand between
  // digits, so " 1_0.5 " gives 10.5, and full-width digits count as digits.
  const std::pair<const char*, double> floats[] = {
      {"1", 1.0}, {"-2.5", -2.5}, {"true", 1.0}, {"false", 0.0}, {"\" 1_0.5 \"", 10.5}, {"\"-inf\"", -HUGE_VAL},
      {"\"１２\"", 12.0}, {"1e400", HUGE_VAL}, {"123456789012345678901234567890", 1.2345678901234568e29}};
  for (const auto& [text, value] : floats) EXPECT_EQ(qvn::json::py_float(qvn::json::parse(text)), value) << text;
  // NaN never equals itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(qvn::json::py_float(Json("nan"))));
  // The tagged digits must round to the same double that the default reading gives.
  EXPECT_EQ(qvn::json::py_float(qvn::json::parse("123456789012345678901234567890", {.exact_big_integers = true})),
            1.2345678901234568e29);
  const std::pair<const char*, const char*> refused[] = {
      {"\"x\"", "could not convert string to float: 'x'"},
      {"null", "float() argument must be a string or a real number, not 'NoneType'"},
      {"[]", "float() argument must be a string or a real number, not 'list'"},
      {"{}", "float() argument must be a string or a real number, not 'dict'"}};
  for (const auto& [text, message] : refused) {
    try {
      qvn::json::py_float(qvn::json::parse(text));
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_EQ(qvn::json::py_str(Json("a")), "a");
  EXPECT_EQ(qvn::json::py_str(Json(true)), "True");
  EXPECT_EQ(qvn::json::py_str(Json(12)), "12");
  EXPECT_EQ(qvn::json::py_str(Json(0.1)), "0.1");
  EXPECT_EQ(qvn::json::py_str(Json(1e16)), "1e+16");
}

// Python's own forms where str() and JSON text differ: None, repr of lists
// and objects, exact big integers; a refused text is shown as its repr.
TEST(JsonValues, PythonFormsBeyondJsonText) {
  using qvn::json::Json;
  using qvn::json::parse;
  using qvn::json::py_float;
  using qvn::json::py_str;
  const qvn::json::ReadOptions exact{.exact_big_integers = true};
  EXPECT_EQ(py_str(Json(nullptr)), "None");
  EXPECT_EQ(py_str(Json(3.0)), "3.0");
  // Strings are quoted only inside a list or object; at the top level py_str returns them bare.
  EXPECT_EQ(py_str(Json::array({1, "x", nullptr, false})), "[1, 'x', None, False]");
  // Python's repr uses single quotes unless the text contains one and no double quote, hence the
  // double quotes around it's.
  EXPECT_EQ(py_str(Json{{"k", "it's"}}), R"({'k': "it's"})");
  EXPECT_EQ(py_str(parse("123456789012345678901234567890", exact)), "123456789012345678901234567890");
  // The default options would have made this infinity while parsing. With the exact digits kept,
  // the overflow comes up only at the conversion and is thrown.
  EXPECT_THROW(py_float(parse("1" + std::string(400, '0'), exact)), std::overflow_error);
  for (const auto& [text, message] : {std::pair<std::string, std::string>{"", "''"}, {"it's", R"("it's")"}}) {
    try {
      py_float(Json(text));
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "could not convert string to float: " + message);
    }
  }
}

TEST(JsonValues, PythonInt) {
  using qvn::json::Json;
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  const std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  // Fractions are cut towards zero, so -12.9 gives -12. Results outside the signed 64-bit range
  // are clamped to its nearest end, whether they come from a float, an unsigned integer or text.
  const std::pair<const char*, std::int64_t> ints[] = {
      {"12", 12},           {"-12.9", -12},   {"12.9", 12},      {"true", 1},       {"false", 0},
      {"\" -7 \"", -7},     {"\"1_000\"", 1000}, {"\"１２\"", 12},  {"1e30", top},     {"-1e30", bottom},
      {"\"99999999999999999999\"", top},     {"\"-99999999999999999999\"", bottom},
      {"9223372036854775807", top},          {"9223372036854775808", top},  {"18446744073709551615", top}};
  for (const auto& [text, value] : ints) EXPECT_EQ(qvn::json::py_int(qvn::json::parse(text)), value) << text;
  EXPECT_EQ(qvn::json::py_int(qvn::json::parse("-123456789012345678901234567890", {.exact_big_integers = true})),
            bottom);
  // A number with a fraction is cut, but text with one is refused. The message quotes the text as
  // given, with its spaces, and NaN and infinity are refused rather than clamped.
  const std::pair<const char*, const char*> refused[] = {
      {"\"12.5\"", "invalid literal for int() with base 10: '12.5'"},
      {"\"  \"", "invalid literal for int() with base 10: '  '"},
      {"\"1__0\"", "invalid literal for int() with base 10: '1__0'"},
      {"\"it's\"", "invalid literal for int() with base 10: \"it's\""},
      {"NaN", "cannot convert float NaN to integer"},
      {"Infinity", "cannot convert float infinity to integer"},
      {"null", "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"[1]", "int() argument must be a string, a bytes-like object or a real number, not 'list'"}};
  for (const auto& [text, message] : refused) {
    try {
      qvn::json::py_int(qvn::json::parse(text));
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}
