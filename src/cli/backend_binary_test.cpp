// The built qvn-backend as the shell runs it (full build only).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class BackendBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
  }
  qvn::proc::Result run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), exe_.string());
    qvn::proc::Options options;
    options.cwd = dir_.path().string();
    options.env_overrides["QVN_LOG_DIR"] = (dir_ / "logs").string();
    options.output = qvn::proc::Output::Separate;
    options.input = input;
    return qvn::proc::run(args, options);
  }
  fs::path exe_ = fs::path(QVN_BINARY_DIR) / "bin" / "qvn-backend";
  qvn::testing::TempDir dir_;
};

TEST_F(BackendBinary, ShellProtocol) {
  const std::string unknown =
      "\n__JSON_START__\n{\"success\": false, \"error\": \"Unknown action: nope\"}\n__JSON_END__\n\n";
  qvn::proc::Result nope = run({"--action", "nope", "--json"});
  EXPECT_EQ(nope.status, 0);
  ASSERT_GT(nope.output.size(), unknown.size());
  EXPECT_EQ(nope.output.substr(nope.output.size() - unknown.size()), unknown);
  EXPECT_NE(nope.output.find("] Warning: No --token provided. Backend will use local .env fallback.\n"),
            std::string::npos);

  qvn::proc::Result refused = run({"--action", "merge", "--json", "--local_provider_stdin"}, "{}");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.output,
            "\n__JSON_START__\n{\"success\": false, \"code\": \"LOCAL_CAPABILITY_MISMATCH\", \"error_code\": "
            "\"LOCAL_CAPABILITY_MISMATCH\", \"error\": \"当前操作不支持本地服务。\"}\n__JSON_END__\n");
  EXPECT_EQ(refused.error, "");

  // Subsystems this build lacks answer with a failure result.
  qvn::proc::Result asr = run({"--action", "asr", "--json"});
  EXPECT_EQ(asr.status, 0);
  EXPECT_NE(asr.output.find("\n__JSON_START__\n{\"success\": false, \"error\": \""), std::string::npos);
  EXPECT_EQ(asr.output.find("Unknown action"), std::string::npos);

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {}, {"--action", "nope", "--bogus"}, {"--action", "x", "--s", "1"}, {"--action", "x", "--json=1"},
           {"--action", "x", "--batch_size", "5.0"}}) {
    qvn::proc::Result r = run(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.find("__JSON_START__"), std::string::npos);
    EXPECT_NE(r.error.find("usage: "), std::string::npos);
  }
  EXPECT_EQ(run({"--help"}).status, 0);

  qvn::proc::Result check = run({"--self-check"});
  EXPECT_TRUE(check.status == 0 || check.status == 1);
  EXPECT_NE(check.output.find(check.status == 0 ? "\n{\"success\": true, \"missing\": []}\n" : "{\"success\": false"),
            std::string::npos);
}

}  // namespace
