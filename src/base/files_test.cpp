#include "base/files.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/paths.h"
#include "testing/temp_dir.h"

namespace qvn::files {
namespace {

TEST(Files, ReadsUtf8WithUniversalNewlines) {
  testing::TempDir dir;
  EXPECT_EQ(read_text(dir.write("a.txt", "\xEF\xBB\xBF" "a\r\nb\rc\n\r\n\xE9\x85\x8D").string()),
            "\xEF\xBB\xBF" "a\nb\nc\n\n\xE9\x85\x8D");
  EXPECT_EQ(read_all(dir.write("b.bin", std::string("x\r\n\0\xFF", 5)).string()), std::string("x\r\n\0\xFF", 5));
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
  std::string big(3u << 20, '\0');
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
  EXPECT_EQ(read_all(to), big);
}

}  // namespace
}  // namespace qvn::files
