/*
 * Pins how the runtime folders follow from environment variables, HOME and the folder kind. The
 * fixture clears the overrides before each test, because the code under test reads the environment
 * anew at every call and a value left by the shell or an earlier test would change the result.
 */
#include "runtime/runtime_paths.h"

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

namespace qvn::runtime {
namespace {

class RuntimePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is set as well, so that the default root is the same on every machine.
    for (const char* v : {"QVN_RUNTIME_DIR", "QVN_LOG_DIR", "QVN_CACHE_DIR", "QVN_OUTPUT_DIR"}) ::unsetenv(v);
    ::setenv("HOME", "/home/tester", 1);
  }
};

TEST_F(RuntimePaths, DefaultsUnderApplicationSupport) {
  const std::filesystem::path root = "/home/tester/Library/Application Support/Quorvio";
  EXPECT_EQ(runtime_root(), root);
  EXPECT_EQ(runtime_directory("logs"), root / "logs");
  EXPECT_EQ(runtime_directory(".cache"), root / ".cache");
  EXPECT_EQ(runtime_directory("output"), root / "output");
  // Working out the paths must not create them.
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(RuntimePaths, OverridesAreStrippedAndTakenLiterally) {
  ::setenv("QVN_RUNTIME_DIR", "  /srv/qvn root \t", 1);
  EXPECT_EQ(runtime_root(), "/srv/qvn root");
  ::setenv("QVN_RUNTIME_DIR", "   ", 1);
  EXPECT_EQ(runtime_root(), "/home/tester/Library/Application Support/Quorvio");
  ::setenv("QVN_RUNTIME_DIR", "~/x", 1);
  // The tilde is not expanded, and the result stays a relative path.
  EXPECT_EQ(runtime_root(), "~/x");
  ::setenv("QVN_LOG_DIR", "/var/log/qvn", 1);
  EXPECT_EQ(runtime_directory("logs"), "/var/log/qvn");
  // The log override moves the logs alone; the cache still follows the root.
  EXPECT_EQ(runtime_directory(".cache"), std::filesystem::path("~/x") / ".cache");
  ::setenv("QVN_CACHE_DIR", "/c2", 1);
  EXPECT_EQ(runtime_directory(".cache"), "/c2");
}

TEST_F(RuntimePaths, OverridesKeepBytesThatAreNotUtf8) {
  // Folder names are bytes: only white space goes, nothing is repaired.
  const std::pair<const char*, const char*> cases[] = {
      {" /srv/caf\xE9 \xC2\xA0", "/srv/caf\xE9"},
      {"\xE3\x80\x80/x\xFF\t", "/x\xFF"},
      {"/x\xE2\x80 ", "/x\xE2\x80"},
      {"\xE2\x80\x80\x80", "\x80"},
      {"\xC2 /y", "\xC2 /y"},
  };
  for (const auto& [value, want] : cases) {
    ::setenv("QVN_RUNTIME_DIR", value, 1);
    ::setenv("QVN_OUTPUT_DIR", value, 1);
    // native() compares raw bytes. In the fourth case the first three bytes form U+2000, which is
    // white space and goes, while the stray 0x80 after it is kept.
    EXPECT_EQ(runtime_root().native(), want) << value;
    EXPECT_EQ(runtime_directory("output").native(), want) << value;
  }
}

TEST_F(RuntimePaths, UnknownKindsAreRefusedExactly) {
  // Matching is exact: case counts, "cache" lacks its leading dot, and empty text is refused too.
  for (const char* kind : {"models", "Logs", "cache", ""}) {
    try {
      runtime_directory(kind);
      ADD_FAILURE() << kind;
    } catch (const std::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + kind + "'"), std::string::npos);
    }
  }
}

TEST_F(RuntimePaths, BuildKind) {
  EXPECT_TRUE(is_packaged(true));
  EXPECT_EQ(is_packaged(), QVN_PACKAGED != 0);
}

}  // namespace
}  // namespace qvn::runtime
