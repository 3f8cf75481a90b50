/*
 * Tests the dependency self-check through its report names, its printed JSON line, its status and
 * its handling of exceptions. Most cases take the default probe table and swap or drop load
 * functions, so that a chosen result does not depend on the machine. The printing callback
 * collects lines in a vector, which also shows whether anything was printed at all.
 */
#include "runtime/check_requirements.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace qvn::runtime {
namespace {

// Replaces the load function of each named probe with one that fails. The other probes stay real,
// so they must pass for an exact report to match.
std::vector<ComponentProbe> probes_missing(const std::vector<std::string>& absent) {
  std::vector<ComponentProbe> probes = default_probes();
  for (ComponentProbe& p : probes) {
    for (const std::string& name : absent) {
      if (p.name == name) p.load = [] { return false; };
    }
  }
  return probes;
}

TEST(SelfCheck, FixedNamesInOrder) {
  std::vector<std::string> names;
  for (const ComponentProbe& p : default_probes()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"requests", "dotenv", "oss2", "aliyunsdkcore", "httpx", "pydantic",
                                             "websockets", "ffmpeg", "numpy", "soundfile", "scipy", "onnxruntime",
                                             "Crypto.Cipher.AES"}));
}

TEST(SelfCheck, LinkedComponentsArePresent) {
  std::vector<ComponentProbe> probes = default_probes();
  // This probe is left out because it opens a shared library at run time, which may be absent
  // where the test runs; the others are linked or built in.
  std::erase_if(probes, [](const ComponentProbe& p) { return p.name == "onnxruntime"; });
  EXPECT_TRUE(missing_components(probes).empty());
}

TEST(SelfCheck, ReportAndStatus) {
  std::vector<std::string> lines;
  auto print = [&lines](const std::string& line) { lines.push_back(line); };

  std::vector<ComponentProbe> all_present = default_probes();
  for (ComponentProbe& p : all_present) p.load = [] { return true; };
  EXPECT_EQ(check_environment(print, all_present), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"success": true, "missing": []})");

  lines.clear();
  // Table order, whatever order the failures are listed in.
  EXPECT_EQ(check_environment(print, probes_missing({"onnxruntime", "oss2"})), 1);
  ASSERT_EQ(lines.size(), 1u);
  // The failures were requested as onnxruntime, then oss2, but missing_components walks the probe
  // table, where oss2 comes first.
  EXPECT_EQ(lines[0], R"({"success": false, "missing": ["oss2", "onnxruntime"]})");
}

// The passing probe after the throwing one shows that a caught system_error does not end the run.
TEST(SelfCheck, OperatingSystemErrorsCountAsMissingOthersEscape) {
  std::vector<ComponentProbe> probes = {
      {"a", [] { return true; }},
      {"b", []() -> bool { throw std::system_error(std::make_error_code(std::errc::permission_denied)); }},
      {"c", [] { return true; }},
  };
  EXPECT_EQ(missing_components(probes), std::vector<std::string>{"b"});

  std::vector<std::string> lines;
  probes.push_back({"d", []() -> bool { throw std::logic_error("broken probe"); }});
  EXPECT_THROW(check_environment([&](const std::string& l) { lines.push_back(l); }, probes), std::logic_error);
  // Nothing is printed because check_environment finishes all probes before it calls print_line.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace qvn::runtime
