#include "base/dotenv.h"

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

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

TEST(Dotenv, ExpansionForms) {
  const std::string many_opens = [] {
    std::string s;
    for (int i = 0; i < 32000; ++i) s += "${";
    return s + "}";
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"${QVN_E1}", "one"},
      {"${QVN_E1:-d}", "one"},
      {"${QVN_DOTENV_UNSET_X:-d:-e}", "d:-e"},
      {"${QVN_DOTENV_UNSET_X:-}", ""},
      {"${QVN_DOTENV_UNSET_X:-{x}", "{x"},
      {"${QVN_DOTENV_UNSET_X}", ""},
      {"${:-d}", "${:-d}"},
      {"${QVN_E1", "${QVN_E1"},
      {"$${QVN_E1}", "$one"},
      {"${${QVN_E1}}", "${one}"},
      {"${E$1}x${QVN_E1}", "${E$1}xone"},
      {"${E'1}${QVN_E1}", "${E'1}one"},
      {"a${QVN_E1:-${QVN_E1}}b", "aone}b"},
      {many_opens, many_opens},
  };
  for (const auto& [value, expanded] : cases) {
    auto v = parse("QVN_E1=one\nV=" + value + "\n");
    EXPECT_EQ(v["V"], expanded) << value.substr(0, 40);
  }
}

TEST(Dotenv, LoadKeepsVariablesAlreadySet) {
  const qvn::testing::TempDir dir;
  const std::string file =
      dir.write(".env", "QVN_DOTENV_A=from_file\nQVN_DOTENV_B=from_file\nQVN_DOTENV_C=${QVN_DOTENV_A}\n").string();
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
