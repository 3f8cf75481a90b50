/*
 * These tests run the file helpers against real files in a temporary folder and compare whole
 * error messages, not just the kind of failure. Tables of cases feed a loop that catches the
 * expected exception, with ADD_FAILURE marking a call that returned instead of throwing. The
 * temporary folder test changes environment variables and, for one case, the working folder of the
 * whole process.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/paths.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::files {
namespace {

TEST(Files, ReadsUtf8WithUniversalNewlines) {
  testing::TempDir dir;
  EXPECT_EQ(read_text(dir.write("a.txt", "\xEF\xBB\xBF" "a\r\nb\rc\n\r\n\xE9\x85\x8D").string()),
            "\xEF\xBB\xBF" "a\nb\nc\n\n\xE9\x85\x8D");
  // The length is given because the NUL would otherwise end the literal after three bytes.
  EXPECT_EQ(read_all(dir.write("b.bin", std::string("x\r\n\0\xFF", 5)).string()), std::string("x\r\n\0\xFF", 5));
  // Positions count bytes from 0 and the end is included: in the third case the lead byte at 1 and
  // two good continuation bytes give 1-3, and the "b" at 4 breaks the sequence. Literals are split
  // before "b" and "ab" because a hex escape would swallow those letters.
  const std::pair<std::string, std::string> refused[] = {
      {"ok\xFF", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\xE9\x85", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"a\xF0\x9F\x98" "b", "'utf-8' codec can't decode bytes in position 1-3: invalid continuation byte"},
      {"\xE0\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
      {"\xE9" "ab", "'utf-8' codec can't decode byte 0xe9 in position 0: invalid continuation byte"},
      {"\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
  };
  for (const auto& [bytes, message] : refused) {
    try {
      read_text(dir.write("bad.txt", bytes).string());
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  const std::string missing = (dir / "none.txt").string();
  try {
    read_text(missing);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "[Errno 2] No such file or directory: '" + missing + "'");
  }
}

// The copy keeps every byte, replaces what was there, and fails with the
// system's own reason: a full device says so, not "Input/output error".
TEST(Files, CopyDataPassesTheRealErrorThrough) {
  testing::TempDir dir;
  // Three full 1 MiB buffers go over a 5 MiB target, so a missing truncation would leave 2 MiB of
  // "x" at the end.
  std::string big(3u << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the buffer size, so buffers written
  // in the wrong order would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  const std::string from = dir.write("from.bin", big).string();
  const std::string to = dir.write("to.bin", std::string(5u << 20, 'x')).string();
  copy_data(from, to);
  EXPECT_EQ(read_all(to), big);

  struct Case {
    std::string from;
    std::string to;
    std::string error;
  };
  // The cases fail at different steps: writing to a device that opens but is always full, opening
  // the source, and opening the target.
  const std::vector<Case> cases = {
      {from, "/dev/full", "[Errno 28] No space left on device: '" + from + "' -> '/dev/full'"},
      {(dir / "none").string(), to, "[Errno 2] No such file or directory: '" + (dir / "none").string() + "' -> '" + to + "'"},
      {from, (dir / "no" / "x").string(),
       "[Errno 2] No such file or directory: '" + from + "' -> '" + (dir / "no" / "x").string() + "'"},
  };
  for (const Case& c : cases) {
    try {
      copy_data(c.from, c.to);
      ADD_FAILURE() << "no failure for " << c.to;
    } catch (const paths::OsError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The missing source failed before the target was opened, so the earlier copy was not truncated.
  EXPECT_EQ(read_all(to), big);
}

TEST(Files, SystemTempDirIsTheFirstCandidateThatHoldsAFile) {
  testing::TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  std::filesystem::create_directories(c);
  const std::string file = dir.write("file", "x").string();
  const std::string missing = (dir / "missing").string();
  using Env = std::vector<testing::ScopedEnv::Entry>;
  struct Case {
    Env env;
    std::string want;
  };
  // A missing folder, a plain file and an empty value each fall through to the next variable. The
  // last two cases need a writable /tmp on the machine running the test.
  const Case cases[] = {
      {{{"TMPDIR", a}, {"TEMP", b}, {"TMP", c}}, a},
      {{{"TMPDIR", missing}, {"TEMP", b}, {"TMP", c}}, b},
      {{{"TMPDIR", file}, {"TEMP", std::nullopt}, {"TMP", c}}, c},
      {{{"TMPDIR", ""}, {"TEMP", missing}, {"TMP", b + "/../c/."}}, c},  // made absolute, folded
      {{{"TMPDIR", missing}, {"TEMP", std::nullopt}, {"TMP", std::nullopt}}, "/tmp"},
      {{{"TMPDIR", std::nullopt}, {"TEMP", std::nullopt}, {"TMP", std::nullopt}}, "/tmp"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env(c.env);
    EXPECT_EQ(system_temp_dir(), c.want);
  }
  {
    // Relative to the working folder.
    testing::ScopedEnv env({{"TMPDIR", "a"}, {"TEMP", std::nullopt}, {"TMP", std::nullopt}});
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The relative "a" is resolved during this call, so the working folder must still be the
    // test's own; it is put back before the check.
    const std::string got = system_temp_dir();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(got, a);
  }
  // The probe file it made is gone.
  EXPECT_TRUE(testing::names_in(a).empty());
  EXPECT_TRUE(testing::names_in(c).empty());
}

}  // namespace
}  // namespace qvn::files
