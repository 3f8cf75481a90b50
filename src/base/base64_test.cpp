/*
 * Checks encoding against fixed texts for each padding length and for high and zero bytes, then
 * round-trips an input two bytes over 3 MiB.
 */
#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace qvn::base64 {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode(std::string("\xff\xfe\x00", 3)), "//4A");
  const std::string big(3 * (1u << 20) + 2, '\x5a');  // crosses an internal block
  EXPECT_EQ(decode_lenient(encode(big)), big);
}

}  // namespace
}  // namespace qvn::base64
