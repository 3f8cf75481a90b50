/*
 * Checks the temporary name, the retry loop and the recognition of FFmpeg's refusal to copy audio.
 * The retry tests use real files but a scripted rename and a fake clock, so failures come in a
 * chosen order and waits are added up without passing. They look at the files, the waited time and
 * the console together, since a failed move must leave both files as they were.
 */
#include "render/output_replace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "testing/console_capture.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn::render;
namespace fs = std::filesystem;

TEST(OutputReplace, TemporaryName) {
  const std::string cwd = fs::current_path().string();
  // The name is built from the normalized absolute path, so doubled slashes and .. disappear and a
  // relative path gains the working directory. A leading dot does not start an extension: the stem
  // of .mp4 is the whole name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/a/Movies/trip.mp4", "/Users/a/Movies/_trip_render_tmp.mp4"},
      {"/w/clip.final.mov", "/w/_clip.final_render_tmp.mp4"},
      {"/w/clip.MOV", "/w/_clip_render_tmp.mp4"},
      {"/w/.mp4", "/w/_.mp4_render_tmp.mp4"},
      {"/w//x/../y/./movie", "/w/y/_movie_render_tmp.mp4"},
      {"/out.mp4", "/_out_render_tmp.mp4"},
      {"render/out", cwd + "/render/_out_render_tmp.mp4"},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(_temp_output_path(output), expected) << output;
  EXPECT_EQ(_temp_output_path("/w/a.mp4", ".part"), "/w/_a.part");
}

// A rename that fails with the given error numbers first, then renames.
struct ScriptedRename {
  std::vector<int> failures;
  int calls = 0;
  int operator()(const std::string& from, const std::string& to) {
    if (calls < static_cast<int>(failures.size())) return failures[calls++];
    ++calls;
    return system_rename(from, to);
  }
};

// A source and a destination with known content, a captured console and a
// clock that only moves when slept.
class BusyReplace : public ::testing::Test {
 protected:
  double waited() { return clock_.monotonic() - start_; }
  qvn::testing::TempDir dir_;
  const std::string src_ = dir_.write("src", "new").string();
  const std::string dst_ = dir_.write("dst", "old").string();
  qvn::testing::ConsoleCapture capture_;
  qvn::FakeClock clock_;
  // Must stay declared after clock_, which it reads during construction.
  const double start_ = clock_.monotonic();
};

TEST_F(BusyReplace, RetriedWithGrowingWaits) {
  // Three failures and then a real rename make 4 calls, with waits of 0.5 + 1.0 + 1.5 = 3.0 s.
  ScriptedRename rename{{EBUSY, ETXTBSY, EBUSY}};
  EXPECT_TRUE(_replace_with_retry(src_, dst_, "Mixer", clock_, std::ref(rename)));
  EXPECT_EQ(rename.calls, 4);
  EXPECT_DOUBLE_EQ(waited(), 3.0);
  EXPECT_EQ(qvn::testing::read_file(dst_), "new");
  EXPECT_FALSE(fs::exists(src_));
  const std::vector<std::string> lines = capture_.texts();
  ASSERT_EQ(lines.size(), 6u);  // each line and its line end
  // The messages sit at even positions, each followed by its line end. The text after the number
  // is the system's own wording for the error, here that of Linux.
  EXPECT_EQ(lines[0], "[Mixer] Output file busy, retrying (1/6) ... [Errno 16] Device or resource busy: '" + src_ +
                          "' -> '" + dst_ + "'");
  // The first 40 characters end just after the counter, which leaves the error text out of the
  // comparison.
  EXPECT_EQ(lines[2].substr(0, 40), "[Mixer] Output file busy, retrying (2/6)");
  EXPECT_EQ(lines[4].substr(0, 40), "[Mixer] Output file busy, retrying (3/6)");
  EXPECT_EQ(capture_.flushes(), 3u);
}

TEST_F(BusyReplace, GivesUpWithTheBusyMessageAfterSixAttempts) {
  ScriptedRename rename{std::vector<int>(6, EBUSY)};
  try {
    _replace_with_retry(src_, dst_, "Output", clock_, std::ref(rename));
    FAIL();
  } catch (const std::runtime_error& e) {
    // paths::OsError is caught as std::system_error elsewhere, which is also a runtime_error, so
    // the exact text is what tells the busy message from a plain rename error.
    EXPECT_STREQ(e.what(), OUTPUT_FILE_BUSY_MESSAGE);
  }
  EXPECT_EQ(rename.calls, 6);
  // 0.5 x (1 + 2 + 3 + 4 + 5 + 6) = 10.5 s.
  EXPECT_DOUBLE_EQ(waited(), 10.5);
  EXPECT_EQ(capture_.texts().size(), 12u);
  EXPECT_EQ(qvn::testing::read_file(src_), "new");
  EXPECT_EQ(qvn::testing::read_file(dst_), "old");
}

TEST_F(BusyReplace, OtherErrorsAreReportedAsThemselvesAtOnce) {
  const std::string missing = (dir_ / "missing").string();
  try {
    _replace_with_retry(missing, dst_, "Output", clock_);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "' -> '" + dst_ + "'");
  }
  for (int err : {EACCES, EPERM, EXDEV, EISDIR}) {
    // Only one failure is scripted, so a wrong retry would succeed, replace dst_ and raise calls
    // to 2.
    ScriptedRename rename{{err}};
    try {
      _replace_with_retry(src_, dst_, "Output", clock_, std::ref(rename));
      FAIL();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), err);
      EXPECT_EQ(std::string(e.what()).find(OUTPUT_FILE_BUSY_MESSAGE), std::string::npos);
    }
    EXPECT_EQ(rename.calls, 1);
  }
  EXPECT_EQ(waited(), 0.0);
  EXPECT_TRUE(capture_.texts().empty());
  EXPECT_EQ(qvn::testing::read_file(dst_), "old");
}

TEST(OutputReplace, PendingOutputCommitsThroughTheRetry) {
  qvn::testing::TempDir dir;
  const fs::path dst = dir.write("movie.mp4", "old");
  // An unusual mode, so that permissions carried over from the old file can be told from those a
  // new file gets by default.
  fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    qvn::outfile::PendingOutput out(dst);
    std::FILE* f = std::fopen(out.temp_path().c_str(), "wb");
    std::fputs("new", f);
    std::fclose(f);
    // Uses the real clock and rename, which succeeds at the first attempt and so does not wait.
    commit_with_retry(out, "Mixer");
  }
  EXPECT_EQ(qvn::testing::read_file(dst), "new");
  EXPECT_EQ(fs::status(dst).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // One entry left in the folder means the temporary file was moved and not copied.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(OutputReplace, AudioCopyRefusalMarkers) {
  // One phrase is enough, in any letter case. The header failure mentions codec parameters but
  // contains none of the phrases, so it must not count as a refused copy.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"[mp4 @ 0x1] Could not find tag for codec pcm_s16le in stream #1, codec not currently supported in container",
       true},
      {"Could not find tag for codec opus", true},
      {"CODEC NOT CURRENTLY SUPPORTED IN CONTAINER", true},
      {"Stream #0:1 -> #0:1: incompatible with output codec id '86018'", true},
      {"muxer does not support codec ac3", true},
      {"Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument", false},
      {"Invalid argument", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(_is_mp4_audio_copy_mux_error(text), expected) << text;
}

}  // namespace
