#include "runtime/ffmpeg_utils.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/paths.h"

namespace qvn::runtime {
namespace {

namespace fs = std::filesystem;

TEST(FfmpegUtils, PortableCopiesWinWhenPresent) {
  // The test executable is the running program, so its folder is the
  // backend folder here.
  EXPECT_EQ(backend_dir(), paths::executable_dir());
  fs::path bin = ffmpeg_bin_dir();
  fs::remove_all(backend_dir() / "ffmpeg");
  EXPECT_EQ(get_ffmpeg_exe(), "ffmpeg");
  EXPECT_EQ(get_ffprobe_exe(), "ffprobe");

  fs::create_directories(bin / "ffmpeg");  // a folder still counts
  EXPECT_EQ(get_ffmpeg_exe(), (bin / "ffmpeg").string());
  EXPECT_EQ(get_ffprobe_exe(), "ffprobe");
  std::ofstream(bin / "ffprobe") << "";
  EXPECT_EQ(get_ffprobe_exe(), (bin / "ffprobe").string());
  fs::remove_all(backend_dir() / "ffmpeg");
  EXPECT_EQ(get_ffmpeg_exe(), "ffmpeg");
}

}  // namespace
}  // namespace qvn::runtime
