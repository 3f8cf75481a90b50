#include "base/dotenv.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace qvn::dotenv {
namespace {

TEST(Dotenv, ParsesTheUsualForms) {
  auto v = parse(
      "# comment\n"
      "PLAIN=value # trailing comment\n"
      "export EXPORTED=yes\n"
      "SINGLE='raw ${PLAIN} \\n'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\"\"\n"
      "HASH=a#b\n"
      "  SPACED  =  padded  \n"
      "EMPTY=\n"
      "NOVALUE\n"
      "EXPANDED=${PLAIN}-${QVN_DOTENV_UNSET_X:-dflt}\n"
      "MULTI=\"one\ntwo\"\n"
      "CRLF=win\r\n");
  EXPECT_EQ(v["PLAIN"], "value");
  EXPECT_EQ(v["EXPORTED"], "yes");
  EXPECT_EQ(v["SINGLE"], "raw ${PLAIN} \\n");
  EXPECT_EQ(v["DOUBLE"], "line\nnext \"q\"");
  EXPECT_EQ(v["HASH"], "a#b");
  EXPECT_EQ(v["SPACED"], "padded");
  EXPECT_EQ(v["EMPTY"], "");
  EXPECT_EQ(v.count("NOVALUE"), 0u);
  EXPECT_EQ(v["EXPANDED"], "value-dflt");
  EXPECT_EQ(v["MULTI"], "one\ntwo");
  EXPECT_EQ(v["CRLF"], "win");
}

TEST(Dotenv, LoadKeepsVariablesAlreadySet) {
  std::string file = ::testing::TempDir() + "/qvn_dotenv_test.env";
  {
    std::ofstream(file) << "QVN_DOTENV_A=from_file\nQVN_DOTENV_B=from_file\nQVN_DOTENV_C=${QVN_DOTENV_A}\n";
  }
  ::setenv("QVN_DOTENV_A", "from_env", 1);
  ::unsetenv("QVN_DOTENV_B");
  EXPECT_TRUE(load(file));
  EXPECT_STREQ(std::getenv("QVN_DOTENV_A"), "from_env");
  EXPECT_STREQ(std::getenv("QVN_DOTENV_B"), "from_file");
  // Expansion sees the environment first, as python-dotenv does.
  EXPECT_STREQ(std::getenv("QVN_DOTENV_C"), "from_env");
  EXPECT_FALSE(load(file + ".missing"));
}

}  // namespace
}  // namespace qvn::dotenv
