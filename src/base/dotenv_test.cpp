/*
 * Feeds .env text to parse() and compares the resulting map, then loads a real file to see what
 * reaches the process environment. Expansion asks the environment before earlier entries, so PLAIN
 * and QVN_E1 must not be set where the tests run. The load test prepares its own variables first.
 */
#include "base/dotenv.h"

#include <cstdlib>
#include <map>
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
  // Inside single quotes only an escaped backslash or single quote is unescaped, so \n stays a
  // backslash and an n.
  EXPECT_EQ(v["SINGLE"], "raw value \\n");  // single quotes expand too
  EXPECT_EQ(v["DOUBLE"], "line\nnext \"q\"");
  EXPECT_EQ(v["HASH"], "a#b");
  EXPECT_EQ(v["SPACED"], "padded");
  EXPECT_EQ(v["EMPTY"], "");
  // Checked with count() since v[] would insert the missing key.
  EXPECT_EQ(v.count("NOVALUE"), 0u);
  EXPECT_EQ(v["EXPANDED"], "value-dflt");
  EXPECT_EQ(v["MULTI"], "one\ntwo");
  EXPECT_EQ(v["CRLF"], "win");
}

TEST(Dotenv, ExpansionForms) {
  // The first "${" matches through the lone "}" and takes the other 31,999 as its name, which is
  // unknown and expands to nothing.
  const std::string many_opens = [] {
    std::string s;
    for (int i = 0; i < 32000; ++i) s += "${";
    return s + "}";
  }();
  // A name ends at the first "}" or ":", and a default at the next "}". So ${${QVN_E1}} looks up
  // "${QVN_E1" and leaves one "}" behind.
  const std::pair<std::string, std::string> cases[] = {
      {"${QVN_E1}", "one"},
      {"${QVN_E1:-d}", "one"},
      {"${QVN_DOTENV_UNSET_X:-d:-e}", "d:-e"},
      {"${QVN_DOTENV_UNSET_X:-}", ""},
      {"${QVN_DOTENV_UNSET_X:-{x}", "{x"},
      {"${QVN_DOTENV_UNSET_X}", ""},
      {"${}|${:-d}", "|d"},
      {"${QVN_E1:x}", "${QVN_E1:x}"},
      {"${QVN_E1", "${QVN_E1"},
      {"${QVN_E1:-x", "${QVN_E1:-x"},
      {"$${QVN_E1}", "$one"},
      {"${${QVN_E1}}", "}"},
      {"${E$1}x${QVN_E1}", "xone"},
      {"${E'1}${QVN_E1}", "one"},
      {"a${QVN_E1:-${QVN_E1}}b", "aone}b"},
      {"'q${QVN_E1}'", "qone"},
      {"\"q${QVN_E1}\"", "qone"},
      {many_opens, ""},
  };
  for (const auto& [value, expanded] : cases) {
    auto v = parse("QVN_E1=one\nV=" + value + "\n");
    EXPECT_EQ(v["V"], expanded) << value.substr(0, 40);
  }
}

// Malformed and unusual lines read as python-dotenv reads them: a failed
// line is skipped from where reading stopped, a quote may span lines, and
// white space is Python's.
TEST(Dotenv, OddFormsReadAsPythonDotenvDoes) {
  using Map = std::map<std::string, std::string>;
  // In the first case no unescaped quote closes A, so the escaped one does; the y after it fails
  // the line and reading resumes at B. In the second, A's quote closes only at the one after C=,
  // and the x there discards the rest.
  const std::pair<std::string, Map> cases[] = {
      {"A='x\\'y\nB=1\n", {{"B", "1"}}},
      {"A='open\nB=2\nC='x\n", {}},
      {"A=\"a\\\\\" b\"\n", {{"A", "a\\\" b"}}},
      {"A=v\u00a0#c\n", {{"A", "v"}}},
      {"A=v#c\n", {{"A", "v#c"}}},
      {"A=v \t#c\nB= w \n", {{"A", "v"}, {"B", "w"}}},
      {"export  A=1\nexport=2\n", {{"A", "1"}, {"export", "2"}}},
      {"A B=1\nC=3\n", {{"C", "3"}}},
      {"'k=1'=2\nD=4\n", {{"k=1", "2"}, {"D", "4"}}},
      {"A=1\rB=2\r\nC=''\n", {{"A", "1"}, {"B", "2"}, {"C", ""}}},
      {"A=\u3000x\u3000\n", {{"A", "x"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse(text), expected) << text;
}

TEST(Dotenv, AKeyWithoutAValueReplacesAnEarlierValue) {
  // The bare key stores none over 1. D then finds the key among earlier entries, so its default d
  // is not used.
  auto v = parse("QVN_DOTENV_K=1\nQVN_DOTENV_K\nD=${QVN_DOTENV_K:-d}\n");
  EXPECT_EQ(v.count("QVN_DOTENV_K"), 0u);
  EXPECT_EQ(v["D"], "");
}

TEST(Dotenv, LoadKeepsVariablesAlreadySet) {
  const qvn::testing::TempDir dir;
  // A is set and B cleared before loading, to cover both the kept and the written variable.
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
