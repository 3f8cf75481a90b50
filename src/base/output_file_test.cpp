/*
 * Runs PendingOutput, ScratchFolder and sweep_dead_runs against real folders, links and processes.
 * A test plants files in a TempDir, writes through temp_path(), commits or lets the object go,
 * then checks the names left in the folder, so a forgotten temporary is noticed like wrong
 * content. Dead runs are played by the pid of a reaped child, live ones by this process and its
 * parent. The TempDir is declared first in each test, so outputs and scratch folders are destroyed
 * before the folder they lie in.
 */
#include "base/output_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "testing/temp_dir.h"

namespace qvn::outfile {
namespace {

using qvn::testing::read_file;
using qvn::testing::TempDir;

std::set<std::string> name_set(const fs::path& dir) {
  const std::vector<std::string> names = qvn::testing::names_in(dir);
  return {names.begin(), names.end()};
}

// The mask drops the file type that st_mode also carries and leaves the permission bits with
// setuid, setgid and sticky. stat follows links, so a link reports the mode of its file.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The unnamed stream is closed at the end of the statement, so the text is in the file before a
// following commit() or read. An existing file is truncated, not recreated: it keeps its mode, and
// a temporary stays the one the PendingOutput made.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  // The child leaves by _exit, so it runs no exit handlers and flushes none of the buffers copied
  // from the test runner. The wait matters too: an unreaped child is a zombie, and a zombie counts
  // as alive.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(PendingOutput, CommitKeepsTheReplacedFilesPermissions) {
  TempDir dir;
  // A fixed mask makes the new file's mode predictable: 0666 less 022 is 0644. It belongs to the
  // whole process, so it is put back at the end.
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file yet
    mode_t expected;
  };
  const Case cases[] = {{"private.mp4", 0600, 0600}, {"script.mkv", 0750, 0750}, {"new.mp4", -1, 0644}};
  for (const Case& c : cases) {
    fs::path dest = dir / c.name;
    if (c.existing_mode >= 0) {
      write(dest, "old");
      ::chmod(dest.c_str(), static_cast<mode_t>(c.existing_mode));
    }
    PendingOutput out(dest);
    EXPECT_EQ(out.target(), dest);
    // Beside the destination, named with this pid and the destination's name.
    EXPECT_EQ(out.temp_path().parent_path(), dir.path());
    std::string temp_name = out.temp_path().filename().string();
    EXPECT_EQ(temp_name.rfind(".qvn-" + std::to_string(::getpid()) + "-", 0), 0u) << temp_name;
    EXPECT_TRUE(temp_name.ends_with(std::string("-") + c.name)) << temp_name;
    // Private even when the file to replace is 0750: the final mode is due only at commit.
    EXPECT_EQ(mode_of(out.temp_path()), 0600u);
    write(out.temp_path(), std::string("new ") + c.name);
    out.commit();
    EXPECT_TRUE(out.committed());
    EXPECT_EQ(read_file(dest), std::string("new ") + c.name);
    EXPECT_EQ(mode_of(dest), c.expected) << c.name;
  }
  ::umask(old_mask);
  EXPECT_EQ(name_set(dir.path()), (std::set<std::string>{"private.mp4", "script.mkv", "new.mp4"}));
}

TEST(PendingOutput, LinkedDestinationReplacesTheFileItPointsTo) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory(dir / "links");
  write(dir / "real" / "clip.mp4", "old");
  fs::create_symlink("../real/clip.mp4", dir / "links" / "hop.mp4");  // relative
  fs::create_symlink(dir / "links" / "hop.mp4", dir / "links" / "clip.mp4");  // a chain
  // This target does not exist yet, so the commit has to create it behind the link.
  fs::create_symlink(dir / "real" / "fresh.mp4", dir / "links" / "dangling.mp4");

  for (const char* link : {"clip.mp4", "dangling.mp4"}) {
    PendingOutput out(dir / "links" / link);
    EXPECT_EQ(out.temp_path().parent_path(), out.target().parent_path());
    // Both sides are made canonical because a target reached through a relative link may be
    // spelled with ".." in it.
    EXPECT_EQ(fs::canonical(out.temp_path().parent_path()), fs::canonical(dir / "real"));
    write(out.temp_path(), std::string("via ") + link);
    out.commit();
    EXPECT_TRUE(fs::is_symlink(dir / "links" / link));
    EXPECT_EQ(read_file(dir / "links" / link), std::string("via ") + link);
  }
  EXPECT_EQ(read_file(dir / "real" / "clip.mp4"), "via clip.mp4");
  EXPECT_EQ(read_file(dir / "real" / "fresh.mp4"), "via dangling.mp4");
  EXPECT_EQ(name_set(dir / "real"), (std::set<std::string>{"clip.mp4", "fresh.mp4"}));

  // A link to itself never reaches a file, so the constructor has to throw rather than follow it
  // forever.
  fs::create_symlink("loop.mp4", dir / "loop.mp4");
  EXPECT_THROW(PendingOutput(dir / "loop.mp4"), std::system_error);
}

TEST(PendingOutput, WithoutCommitNothingChanges) {
  TempDir dir;
  // Three outputs for this file end without a successful commit, and each is destroyed with its
  // block, so the checks after them see what all three left.
  fs::path dest = dir / "keep.wav";
  write(dest, "precious");
  {
    PendingOutput out(dest);
    write(out.temp_path(), "half");
  }
  {
    PendingOutput out(dest);
    out.discard();
    EXPECT_THROW(out.commit(), std::logic_error);
  }
  {
    // The caller's rename sees the temporary and the target; its failure
    // reaches the caller and the temporary still goes.
    PendingOutput out(dest);
    fs::path seen_from, seen_to;
    EXPECT_THROW(out.commit([&](const fs::path& from, const fs::path& to) {
      seen_from = from;
      seen_to = to;
      throw std::runtime_error("busy");
    }),
                 std::runtime_error);
    EXPECT_EQ(seen_from, out.temp_path());
    EXPECT_EQ(seen_to, dest);
    EXPECT_FALSE(out.committed());
  }
  EXPECT_EQ(read_file(dest), "precious");
  EXPECT_EQ(name_set(dir.path()), std::set<std::string>{"keep.wav"});

  try {
    PendingOutput out(dir / "missing" / "x.mp4");
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/x.mp4"), std::string::npos) << e.what();
  }
}

TEST(PendingOutput, RemovesOnlyStaleTemporariesOfTheSameFile) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::string mine = std::to_string(::getpid());
  // A dead pid, eight lower-case hex digits and the exact destination name: this name meets every
  // condition, while each name in the next set misses at least one.
  const std::set<std::string> stale = {".qvn-" + dead + "-0123abcd-out.mp4"};
  const std::set<std::string> kept = {
      ".qvn-" + live + "-0123abcd-out.mp4",   // its run still lives
      ".qvn-" + mine + "-89abcdef-out.mp4",   // another output of this run
      ".qvn-" + dead + "-0123abcd-other.mp4", // another destination
      ".qvn-" + dead + "-0123abcd-xout.mp4",
      ".qvn-" + dead + "-0123ABCD-out.mp4",   // not a name this code makes
      ".qvn-" + dead + "-0123abc-out.mp4",
      ".qvn-0-0123abcd-out.mp4",
      ".qvn-0" + dead + "-0123abcd-out.mp4",
      ".qvn-x" + dead + "-0123abcd-out.mp4",
      ".qvn-0123abcd-out.mp4",                // an older build's name
      "out.mp4",
  };
  for (const auto& n : stale) write(dir / n, "x");
  for (const auto& n : kept) write(dir / n, "x");
  fs::create_directory(dir / (".qvn-" + dead + "-00000000-out.mp4"));  // not a file
  {
    PendingOutput out(dir / "out.mp4");
    // Listed while the output is pending, so only the constructor's clean-up has run. The new
    // temporary is in the list as well, under a name not known beforehand, hence the checks name
    // by name.
    std::set<std::string> now = name_set(dir.path());
    for (const auto& n : stale) EXPECT_FALSE(now.count(n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(now.count(n)) << n;
    EXPECT_TRUE(now.count(".qvn-" + dead + "-00000000-out.mp4"));
  }
}

// A commit sweeps what dead runs of any kind left beside it: files and
// folders, whatever their tag; live runs' and foreign names stay.
TEST(PendingOutput, CommitSweepsDeadRunsOfEveryKind) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::set<std::string> stale_files = {".qvn-" + dead + "-0123abcd-other.mp4",
                                             ".qvn-" + dead + "-89abcdef-dub_1.wav"};
  const std::set<std::string> stale_folders = {".qvn-" + dead + "-0123abcd-auto_subtitles",
                                               ".qvn-" + dead + "-0123abcd-subtitle-export"};
  const std::set<std::string> kept = {
      ".qvn-" + live + "-0123abcd-auto_subtitles",
      ".qvn-" + dead + "-0123abcd-",  // no tag: not a name this code makes
      ".qvn-" + dead + "-0123ABCD-x.mp4",
      ".qvn-0" + dead + "-0123abcd-x.mp4",
      "_qvn_subtitle_export_abcdefgh",
      "keep.mp4",
  };
  for (const auto& n : stale_files) write(dir / n, "x");
  for (const auto& n : stale_folders) {
    fs::create_directories(dir / n / "inner");
    write(dir / n / "inner" / "a.ass", "x");
  }
  // All are made as folders, keep.mp4 too: the name alone has to protect them, as the sweep does
  // take folders.
  for (const auto& n : kept) fs::create_directories(dir / n);
  fs::create_symlink("keep.mp4", dir / (".qvn-" + dead + "-0123abcd-link.mp4"));  // neither file nor folder

  PendingOutput out(dir / "out.mp4");
  std::set<std::string> before = name_set(dir.path());
  for (const auto& n : stale_folders) EXPECT_TRUE(before.count(n)) << "only a commit sweeps other kinds";
  write(out.temp_path(), "new");
  out.commit();
  std::set<std::string> expected = kept;
  expected.insert("out.mp4");
  expected.insert(".qvn-" + dead + "-0123abcd-link.mp4");
  EXPECT_EQ(name_set(dir.path()), expected);

  // The same sweep on its own, for outputs renamed into place without a PendingOutput.
  write(dir / (".qvn-" + dead + "-0123abcd-y.mp4"), "x");
  sweep_dead_runs(dir.path());
  EXPECT_EQ(name_set(dir.path()), expected);
}

TEST(PendingOutput, NamesNearTheLimitKeepTheExtension) {
  TempDir dir;
  std::string base;
  while (base.size() < 240) base += "长";  // 3 bytes each
  // The prefix takes 15 bytes plus the digits of the pid, so even with a one-digit pid 244 + 16 =
  // 260 is past the 255 bytes a name may have, and the short form is needed.
  const std::string a = base + ".mp4", b = base + "x.mp4";  // 244 and 245 bytes
  PendingOutput first(dir / a), second(dir / b);
  for (const PendingOutput* out : {&first, &second}) {
    std::string name = out->temp_path().filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".mp4")) << name;
  }
  // The last 12 bytes are ".mp4" and the 8 before it. The two destinations differ only by an x, so
  // those 8 have to depend on the whole name.
  EXPECT_NE(first.temp_path().filename().string().substr(first.temp_path().filename().string().size() - 12),
            second.temp_path().filename().string().substr(second.temp_path().filename().string().size() - 12));
  write(first.temp_path(), "a");
  first.commit();
  EXPECT_EQ(read_file(dir / a), "a");
}

TEST(ScratchFolder, PrivateAndRemovedWithItsContent) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  // Two leftovers with a dead pid: the one labelled stems has to go, nested folder included, and
  // the other label has to stay.
  fs::create_directories(dir / (".qvn-" + dead + "-0123abcd-stems") / "inner");
  fs::create_directories(dir / (".qvn-" + dead + "-0123abcd-other"));
  fs::path path;
  {
    ScratchFolder scratch(dir.path(), "stems");
    path = scratch.path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_EQ(mode_of(path) & 0077, 0u);
    write(scratch / "a.wav", "x");
    fs::create_directory(scratch / "sub");
    write(scratch / "sub" / "b.wav", "y");
    EXPECT_EQ(name_set(dir.path()), (std::set<std::string>{path.filename().string(),
                                                           ".qvn-" + dead + "-0123abcd-other"}));
  }
  EXPECT_FALSE(fs::exists(path));
  // A missing parent is an error; it is not created on demand.
  EXPECT_THROW(ScratchFolder(dir / "missing", "x"), std::system_error);
}

}  // namespace
}  // namespace qvn::outfile
