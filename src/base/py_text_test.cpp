#include "base/py_text.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace qvn::json {
namespace {

TEST(PyText, StrOfJsonValues) {
  ReadOptions exact;
  exact.exact_big_integers = true;
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {3, "3"},
      {-7, "-7"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {"a b", "a b"},
      {Json::array({1, "x", nullptr}), "[1, 'x', None]"},
      {Json{{"k", "it's"}}, R"({'k': "it's"})"},
      {parse("123456789012345678901234567890", exact), "123456789012345678901234567890"},
  };
  for (const Case& c : cases) EXPECT_EQ(py_str(c.value), c.text) << dumps(c.value);
}

TEST(PyText, FloatOfJsonValues) {
  EXPECT_EQ(py_float(Json(2)), 2.0);
  EXPECT_EQ(py_float(Json(true)), 1.0);
  EXPECT_EQ(py_float(Json(" 1.5 ")), 1.5);
  EXPECT_EQ(py_float(Json("1_000")), 1000.0);
  EXPECT_EQ(py_float(Json("-inf")), -std::numeric_limits<double>::infinity());
  ReadOptions exact;
  exact.exact_big_integers = true;
  EXPECT_EQ(py_float(parse("100000000000000000000", exact)), 1e20);
  EXPECT_THROW(py_float(parse("1" + std::string(400, '0'), exact)), std::overflow_error);
  struct Case {
    Json value;
    std::string message;
  };
  const Case cases[] = {
      {"abc", "could not convert string to float: 'abc'"},
      {"", "could not convert string to float: ''"},
      {nullptr, "float() argument must be a string or a real number, not 'NoneType'"},
      {Json::array(), "float() argument must be a string or a real number, not 'list'"},
  };
  for (const Case& c : cases) {
    try {
      py_float(c.value);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("f"), "Zg==");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  EXPECT_EQ(base64::encode("foo"), "Zm9v");
  EXPECT_EQ(base64::encode(std::string("\xff\xfe\x00", 3)), "//4A");
  const std::string big(3 * (1u << 20) + 2, '\x5a');  // crosses an internal block
  EXPECT_EQ(base64::decode_lenient(base64::encode(big)), big);
}

}  // namespace
}  // namespace qvn::json
