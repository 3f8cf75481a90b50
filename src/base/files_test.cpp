#include "base/files.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace qvn::files
