#include "interpolation/rife_runtime.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "base/paths.h"
#include "testing/rife_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::interpolation {
namespace {

namespace fs = std::filesystem;

// The default machine name "x86_64" makes "darwin-x64" the expected platform; the manifests below
// are written against that unless a call names another machine.
TrustedRifeFiles table_of(const testing::TempDir& dir, const std::string& text, std::string_view machine = "x86_64") {
  return load_trusted_rife_files(dir.write("manifest.json", text).string(), machine);
}

TEST(RifeManifest, ReadsOnlyAUsableManifestForThisPlatform) {
  testing::TempDir dir;
  const std::string digest(64, 'a');
  // The additional "x" key shows that unknown fields of an entry are ignored.
  const std::string entry = R"({"path": "rife-ncnn-vulkan", "size": 3, "sha256": ")" + digest + R"(", "x": 1})";
  EXPECT_EQ(table_of(dir, R"({"platform": "darwin-x64", "files": [)" + entry + "]}").size(), 1u);
  EXPECT_EQ(table_of(dir, R"({"platform": "darwin-arm64", "files": [)" + entry + "]}", "arm64").size(), 1u);
  EXPECT_EQ(rife_platform_key("aarch64"), "darwin-x64");
  // These texts cover a wrong, differently cased or absent platform, a files value that is empty,
  // absent or no array, defective entries, and input that is not acceptable JSON text. One bad
  // entry voids the whole table: the valid entry followed by 7 must not survive on its own.
  const std::string empty_cases[] = {
      R"({"platform": "darwin-arm64", "files": [)" + entry + "]}",  // the other processor
      R"({"platform": "Darwin-x64", "files": [)" + entry + "]}",
      R"({"files": [)" + entry + "]}",
      R"({"platform": "darwin-x64", "files": []})",
      R"({"platform": "darwin-x64"})",
      R"({"platform": "darwin-x64", "files": {}})",
      R"({"platform": "darwin-x64", "files": [)" + entry + R"(, 7]})",
      R"({"platform": "darwin-x64", "files": [{"path": "a", "size": 1}]})",
      R"({"platform": "darwin-x64", "files": [{"path": ["a"], "size": 1, "sha256": "x"}]})",
      "\xEF\xBB\xBF" R"({"platform": "darwin-x64", "files": [)" + entry + "]}",
      R"([{"platform": "darwin-x64"}])",
      "{not json",
      "{\"platform\": \"darwin-x64\", \"files\": [{\"path\": \"\xff\", \"size\": 1, \"sha256\": \"x\"}]}",
  };
  for (const auto& text : empty_cases) EXPECT_TRUE(table_of(dir, text).empty()) << text;
  EXPECT_TRUE(load_trusted_rife_files((dir / "missing.json").string(), "x86_64").empty());

  // A repeated path keeps its first place and its last values.
  auto table = table_of(dir, R"({"platform": "darwin-x64", "files": [
      {"path": "b", "size": 1, "sha256": "one"}, {"path": "a", "size": 2, "sha256": "two"},
      {"path": "b", "size": 3, "sha256": "three"}]})");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].path, "b");
  // The third entry replaced the values at index 0, so the size is 3 and not 1, while "a" stays at
  // index 1.
  EXPECT_EQ(table[0].size, 3);
  EXPECT_EQ(table[0].sha256, "three");
  EXPECT_EQ(table[1].path, "a");
}

class RifeTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "rife";
    testing::install_rife_standin(root_);
    // The manifest is written beside the tree; inside it, the manifest would itself be an unlisted
    // file and spoil every match. Loading for machine_name() lets the fixture work on either
    // processor.
    table_ = load_trusted_rife_files(dir_.write("manifest.json", testing::rife_manifest_for(root_)).string(),
                                     machine_name());
    // Stops a test early if loading failed, since an empty table is refused for any tree and the
    // negative cases would then pass for the wrong reason.
    ASSERT_EQ(table_.size(), 3u);
  }
  bool trusted() { return _matches_trusted_rife_manifest(root_.string(), table_); }
  testing::TempDir dir_;
  fs::path root_;
  TrustedRifeFiles table_;
};

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a check reads it.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

void append_byte(const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'x'; }

TEST_F(RifeTrust, OnlyTheExactTreeIsTrusted) {
  EXPECT_TRUE(trusted());
  const fs::path weights = root_ / "rife-v4.6" / "flownet.bin";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool trusted;
  } cases[] = {
      {"optional files", [](const fs::path& r) {
         // The texts are arbitrary, and "{" is not even complete JSON: optional files are accepted
         // by name.
         put(r / "LICENSE", "MIT");
         put(r / ".qvn-ready.json", "{");
       }, true},
      {"LICENSE in the model folder", [](const fs::path& r) { put(r / "rife-v4.6" / "LICENSE", "x"); }, false},
      {"hidden file", [](const fs::path& r) { put(r / ".DS_Store", "x"); }, false},
      {"copy of a model file", [](const fs::path& r) { fs::copy_file(r / "rife-v4.6" / "flownet.bin", r / "flownet.bin"); }, false},
      {"empty folder", [](const fs::path& r) { fs::create_directory(r / "extra"); }, false},
      {"nested folder", [](const fs::path& r) { fs::create_directory(r / "rife-v4.6" / "sub"); }, false},
      {"no model folder", [](const fs::path& r) { fs::remove_all(r / "rife-v4.6"); }, false},
      {"broken link", [](const fs::path& r) { fs::create_symlink("nowhere", r / "LICENSE"); }, false},
      {"file replaced by a link to an identical file", [](const fs::path& r) {
         // The real file moves outside the tree and a link takes its place. Size and digest
         // through the link would still agree, so only the link test during the walk can refuse
         // it.
         fs::rename(r / "rife-v4.6" / "flownet.bin", r.parent_path() / "flownet.bin");
         fs::create_symlink(r.parent_path() / "flownet.bin", r / "rife-v4.6" / "flownet.bin");
       }, false},
      {"name differs in case", [](const fs::path& r) { fs::rename(r / "rife-v4.6" / "flownet.bin", r / "rife-v4.6" / "Flownet.bin"); }, false},
      {"one byte longer", [&](const fs::path&) { append_byte(weights); }, false},
      {"one byte shorter", [&](const fs::path&) { fs::resize_file(weights, fs::file_size(weights) - 1); }, false},
      {"one byte changed", [&](const fs::path&) {
         std::fstream f(weights, std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites a byte in place, leaving the digest as the sole difference. This needs
         // weights longer than 100 bytes whose byte there is not already 0x7f.
         f.seekp(100);
         f.put('\x7f');
       }, false},
      {"missing listed file", [](const fs::path& r) { fs::remove(r / "rife-v4.6" / "flownet.param"); }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh tree, because the changes would otherwise pile up. The file
    // that the link case moves out of the tree has to be cleared separately.
    fs::remove_all(root_);
    fs::remove(dir_ / "flownet.bin");
    testing::install_rife_standin(root_);
    c.change(root_);
    EXPECT_EQ(trusted(), c.trusted) << c.name;
  }
}

TEST_F(RifeTrust, ANamedPipeAtAListedPathIsRefusedWithoutWaitingForAWriter) {
  const fs::path param = root_ / "rife-v4.6" / "flownet.param";
  fs::remove(param);
  // The pipe keeps the listed name, so the name comparison passes and the refusal has to come from
  // the opened descriptor. A plain read-only open of a pipe would block until a writer appears.
  ASSERT_EQ(::mkfifo(param.c_str(), 0644), 0);
  // Running the check on another thread lets the test report a hang after 30 seconds instead of
  // hanging itself.
  auto verdict = std::async(std::launch::async, [&] { return trusted(); });
  if (verdict.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the blocked open return so the test can end.
    const int writer = ::open(param.c_str(), O_WRONLY | O_NONBLOCK);
    // The thread must finish before FAIL returns, because the destructor of a future from
    // std::async waits for its task.
    verdict.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "the check waited on the pipe";
  }
  EXPECT_FALSE(verdict.get());
}

TEST_F(RifeTrust, DigestsMustBeLowerCaseAndTheTableNonEmpty) {
  std::string manifest = testing::rife_manifest_for(root_);
  std::string upper = manifest;
  // The searched text is 11 characters long, so the digest's 64 hex digits occupy p + 11 up to p +
  // 74. The pattern depends on the exact spacing that the manifest helper writes.
  for (std::size_t p = upper.find("\"sha256\": \""); p != std::string::npos; p = upper.find("\"sha256\": \"", p + 1)) {
    for (std::size_t i = p + 11; i < p + 75; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  }
  auto upper_table = load_trusted_rife_files(dir_.write("upper.json", upper).string(), machine_name());
  // Loading does not judge the form of a digest, so all three rows are present and the refusal
  // below comes from comparing the text.
  EXPECT_EQ(upper_table.size(), 3u);
  EXPECT_FALSE(_matches_trusted_rife_manifest(root_.string(), upper_table));
  EXPECT_FALSE(_matches_trusted_rife_manifest(root_.string(), TrustedRifeFiles{}));
  // The checked executable can be kept open.
  int fd = -1;
  EXPECT_TRUE(_matches_trusted_rife_manifest(root_.string(), table_, &fd));
  EXPECT_GE(fd, 0);
  struct stat a {}, b {};
  ::fstat(fd, &a);
  ::stat((root_ / "rife-ncnn-vulkan").c_str(), &b);
  // Equal inode numbers tie the returned descriptor to the executable in the tree. The caller owns
  // it after a match, hence the close that follows.
  EXPECT_EQ(a.st_ino, b.st_ino);
  ::close(fd);
}

TEST(RifeLocator, FindsOnlyATrustedConfiguredRoot) {
  testing::TempDir dir;
  const fs::path root = dir / "rife";
  // Has to run before _TRUSTED_RIFE_FILES is first called, since a table loaded earlier would be
  // kept for the rest of the process.
  testing::trust_rife_standin(root);
  ASSERT_FALSE(_TRUSTED_RIFE_FILES().empty());
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  const Pair none{std::nullopt, std::nullopt};
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \t\n")}) {
    testing::ScopedEnv env(RIFE_DIR_ENV, value);
    EXPECT_EQ(get_rife_executable(), none);
  }
  const Pair found{(root / "rife-ncnn-vulkan").string(), (root / "rife-v4.6").string()};
  {
    // The padding and the "/./" must both be gone from the answer, which is compared as plain
    // strings with `found`.
    testing::ScopedEnv env(RIFE_DIR_ENV, "  " + root.string() + "/./  ");
    EXPECT_EQ(get_rife_executable(), found);
  }
  {
    // Relative to the working folder, answered with absolute paths.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // This test creates no "sub" folder, so the ".." has to be folded away as text rather than
    // followed on disk.
    testing::ScopedEnv env(RIFE_DIR_ENV, "sub/../rife");
    auto got = get_rife_executable();
    // The lookup has to happen before this line because the setting is relative. Restoring comes
    // before the comparison so that later code runs in the original folder.
    fs::current_path(before);
    EXPECT_EQ(got, found);
  }
  testing::ScopedEnv env(RIFE_DIR_ENV, root.string());
  ::chmod((root / "rife-ncnn-vulkan").c_str(), 0644);  // not executable: still trusted
  EXPECT_EQ(get_rife_executable(), found);
  // The same lookup succeeded a moment ago, so this shows that the tree is examined again on each
  // call even though the manifest table is kept.
  put(root / "notes.txt", "x");
  EXPECT_EQ(get_rife_executable(), none);
}

}  // namespace
}  // namespace qvn::interpolation
