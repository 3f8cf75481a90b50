/*
 * Compares the path helpers with tables of expected results. The lexical ones need text alone;
 * realpath and makedirs run on links and folders built in a TempDir, because their results depend
 * on what exists. The tables put the row's input into the failure message, so one bad case can be
 * told from the others.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace qvn::paths {
namespace {

// In "../a/../b" the second ".." removes only the a, while the leading one has nothing to remove
// and stays.
TEST(Paths, NormpathMatchesPython) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},         {"//", "//"},         {"///a", "/a"},
      {"a/./b/", "a/b"},  {"a/../..", ".."},  {"/../a", "/a"},      {"a//b", "a/b"},
      {"./", "."},        {"../a/../b", "../b"}, {"a/b/../../..", ".."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normpath(in), want) << in;
}

// Unlike normpath, "a/../b" is not shortened to "b": if a is a link, the two can name different
// files.
TEST(Paths, PurePathMatchesPathlib) {
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/./c", "a/b/c"}, {"./a", "a"},   {"/./a/", "/a"}, {"//a", "//a"}, {"///a", "/a"},
      {"a/../b", "a/../b"},  {".", "."},     {"./", "."},     {"", "."},      {"../x", "../x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(pure_path(in), want) << in;
}

// Root and extension put together give the input back in every row; "trail." shows that a lone
// final dot is an extension too.
TEST(Paths, SplitextKeepsLeadingDots) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a/b.mp4", "a/b", ".mp4"}, {"..mp4", "..mp4", ""}, {".bashrc", ".bashrc", ""},
      {"a.b/c", "a.b/c", ""},     {"x.tar.gz", "x.tar", ".gz"}, {"dir/..x.y", "dir/..x", ".y"},
      {"noext", "noext", ""},     {"trail.", "trail", "."},
  };
  for (auto [in, root, ext] : cases) {
    auto [r, e] = splitext(in);
    EXPECT_EQ(r, root) << in;
    EXPECT_EQ(e, ext) << in;
  }
}

TEST(Paths, BasenameDirnameJoin) {
  EXPECT_EQ(basename("/a/b.txt"), "b.txt");
  EXPECT_EQ(basename("/a/"), "");
  EXPECT_EQ(dirname("/a/b"), "/a");
  EXPECT_EQ(dirname("/b"), "/");
  EXPECT_EQ(dirname("b"), "");
  EXPECT_EQ(join("a", "/b"), "/b");
  EXPECT_EQ(join("a/", "b"), "a/b");
  EXPECT_EQ(abspath("/x/../y"), "/y");
  // Only the first character is checked, since the rest depends on the working directory.
  EXPECT_EQ(abspath("z").front(), '/');
  EXPECT_EQ(text(fs::path("a b/c")), "a b/c");
}

}  // namespace
}  // namespace qvn::paths

TEST(Paths, MediaArgNeverReadsAsOptionOrProtocol) {
  const std::pair<const char*, const char*> cases[] = {
      {"-report", "./-report"},        {"concat:a|b", "./concat:a|b"}, {"http:x", "./http:x"},
      {"clip.mp4", "./clip.mp4"},      {"a/b.mp4", "./a/b.mp4"},       {"./clip.mp4", "./clip.mp4"},
      {"../x/-y.mp4", "../x/-y.mp4"},  {"/abs/-x.mp4", "/abs/-x.mp4"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qvn::paths::media_arg(in), out) << in;
}

TEST(Paths, RealpathResolvesLinksAndKeepsWhatDoesNotExist) {
  namespace fs = std::filesystem;
  qvn::testing::TempDir tmp;
  // The temporary folder may itself lie behind a link; without its canonical form the expected
  // results would then not match.
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp / "d/e");
  tmp.write("d/f.wav", "x");
  fs::create_directory_symlink("d", tmp / "ld");
  // The target is read from d/e, where the link lies, so it leads to d/f.wav even when reached
  // through ld.
  fs::create_symlink("../f.wav", tmp / "d/e/up");
  fs::create_symlink("missing/x.wav", tmp / "dangling");
  // Each of these two links points to the other, so realpath comes back to loop1 and gives up
  // there, keeping the x after it.
  fs::create_symlink("loop2", tmp / "loop1");
  fs::create_symlink("loop1", tmp / "loop2");
  const std::pair<std::string, std::string> cases[] = {
      {"ld/f.wav", "d/f.wav"},
      {"ld/e/up", "d/f.wav"},
      {"ld/e/../f.wav", "d/f.wav"},  // ".." after the link is resolved
      {"ld/new/out.wav", "d/new/out.wav"},
      {"dangling", "missing/x.wav"},
      {"loop1/x", "loop1/x"},
      {"d//./f.wav", "d/f.wav"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qvn::paths::realpath(root + "/" + in), root + "/" + out) << in;
  EXPECT_EQ(qvn::paths::realpath("/.."), "/");
  EXPECT_EQ(qvn::paths::realpath(""), fs::current_path().string());
}

TEST(Paths, MakedirsFailsAsPythons) {
  namespace fs = std::filesystem;
  qvn::testing::TempDir dir;
  const std::string file = dir.write("file", "x").string();
  const std::string root = dir.path().string();
  struct Case {
    std::string path;
    std::string error;  // empty: the folder is there afterwards
  };
  // In the last row sub cannot be made below a file, so the error names sub, the first folder that
  // failed, and not deeper.
  const Case cases[] = {
      {root, ""},
      {root + "/a/b/c", ""},
      {root + "/d/", ""},
      {root + "/e/./f", ""},
      {"", "[Errno 2] No such file or directory: ''"},
      {file, "[Errno 17] File exists: '" + file + "'"},
      {file + "/sub", "[Errno 20] Not a directory: '" + file + "/sub'"},
      {file + "/sub/deeper", "[Errno 20] Not a directory: '" + file + "/sub'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Either way the row is checked: a success needs an empty error, a failure the exact text.
    try {
      qvn::paths::makedirs(c.path, 0777);
      EXPECT_EQ(c.error, "");
      EXPECT_TRUE(fs::is_directory(c.path));
    } catch (const qvn::paths::OsError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(Paths, OsErrorReadsAsPythons) {
  EXPECT_STREQ(qvn::paths::OsError(2, "a").what(), "[Errno 2] No such file or directory: 'a'");
  // The apostrophe turns the first path's quotes into double ones; each path is quoted on its own,
  // so c keeps single quotes.
  EXPECT_STREQ(qvn::paths::OsError(16, "a'b", "c").what(), "[Errno 16] Device or resource busy: \"a'b\" -> 'c'");
  EXPECT_EQ(qvn::paths::OsError(13, "x").code().value(), 13);
}
