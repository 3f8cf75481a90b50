/*
 * Runs the colour probe, the filter choice and the frame-count extension against real clips
 * encoded with FFmpeg into a temporary folder. Each clip is cut from one indexed source video, so
 * decoding an output tells which source frame sits at each position. Failures are compared by
 * their exact text, through a helper that turns an exception into a string. The tests need ffmpeg
 * with libx264 on the path.
 */
#include "advanced/interpolation_standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/console_capture.h"
#include "testing/frame_index.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn::advanced;
namespace fs = std::filesystem;

// A short clip of the 30 fps index video with extra FFmpeg output options.
std::string clip(const qvn::testing::TempDir& dir, const std::string& name, int frames,
                 const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                   qvn::testing::frame_index_video(20, 30).string(), "-frames:v",
                                   std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast"};
  // The extra options go after the codec settings and before the output name, because FFmpeg
  // applies options to the next file named on the command line.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back((dir / name).string());
  const auto r = qvn::proc::run(argv);
  if (!r.ok()) throw std::runtime_error(r.output);
  return (dir / name).string();
}

// A call that does not throw yields "(no error)", so a missing exception shows up as a readable
// text mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(InterpolationStandIn, FreezesToTheTargetAndTagsBt709) {
  qvn::testing::TempDir dir;
  const std::string in = clip(dir, "in.mp4", 10, {"-pix_fmt", "yuv420p"});
  const std::string out = (dir / "out.mp4").string();
  apply_rife_interpolation(in, out, 16);
  // The ten source frames 0 to 9 come first, then frame 9 is held for the six further frames
  // needed to reach 16.
  std::vector<std::int64_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(qvn::testing::decode_frame_indices(out), expected);
  const ColorDescription tags = _assert_bt709_color_contract(out);
  EXPECT_EQ(tags, (ColorDescription{{"pix_fmt", "yuv420p"}, {"range", "tv"}, {"space", "bt709"},
                                    {"transfer", "bt709"}, {"primaries", "bt709"}}));
}

TEST(InterpolationStandIn, RefusesBadTargetsAndSingleFrameInput) {
  qvn::testing::TempDir dir;
  const std::string one = clip(dir, "one.mp4", 1, {"-pix_fmt", "yuv420p"});
  const std::string two = clip(dir, "two.mp4", 2, {"-pix_fmt", "yuv420p"});
  EXPECT_EQ(error_of([&] { apply_rife_interpolation(two, (dir / "o.mp4").string(), 0); }), "RIFE 目标帧数无效");
  EXPECT_EQ(error_of([&] { apply_rife_interpolation(two, (dir / "o.mp4").string(), -3); }), "RIFE 目标帧数无效");
  EXPECT_EQ(error_of([&] { apply_rife_interpolation(one, (dir / "o.mp4").string(), 5); }),
            "RIFE 至少需要 2 帧输入，实际为 1 帧");
  // The three refusals above share this output name, and each one has to come before FFmpeg starts
  // writing.
  EXPECT_FALSE(fs::exists(dir / "o.mp4"));
}

TEST(InterpolationStandIn, SourceColourFilterFollowsTheTags) {
  qvn::testing::TempDir dir;
  const std::string tags = "setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
  struct Case {
    std::vector<std::string> options;
    std::string filter;
    bool hdr_line;
  };
  // One case per branch: a clip encoded without colour options, one fully tagged BT.709, and one
  // tagged PQ. Only the PQ case prints a line. The pixels are the same SDR picture throughout,
  // since the choice depends on tags alone.
  const std::vector<Case> cases = {
      {{"-pix_fmt", "yuv420p"}, "scale=out_range=tv:out_color_matrix=bt709,format=yuv420p," + tags, false},
      {{"-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709",
        "-color_trc", "bt709"},
       "zscale=p=bt709:t=bt709:m=bt709:r=limited,format=yuv420p," + tags,
       false},
      {{"-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace", "bt2020nc", "-color_primaries", "bt2020",
        "-color_trc", "smpte2084"},
       "zscale=t=linear:npl=100,format=gbrpf32le,tonemap=hable:desat=0,zscale=p=bt709:t=bt709:m=bt709:r=limited,"
       "format=yuv420p," + tags,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string video = clip(dir, "c" + std::to_string(n++) + ".mp4", 2, c.options);
    // Created after the clip is encoded and anew for each case, so it holds only what the filter
    // call prints.
    qvn::testing::ConsoleCapture console;
    EXPECT_EQ(_rife_source_color_filter(video), c.filter) << video;
    EXPECT_EQ(console.out(), c.hdr_line ? "[RIFE] 检测到 HDR (smpte2084)，统一 tone-map 到 BT.709。\n" : "");
  }
}

TEST(InterpolationStandIn, ColourContractNamesEveryDifference) {
  qvn::testing::TempDir dir;
  // yuvj420p is the full-range variant of yuv420p, so the pixel format and the range both differ.
  // The three tags that were never set must appear as "unknown", which shows that the check
  // gathers all differences before it throws.
  const std::string full = clip(dir, "full.mp4", 2, {"-pix_fmt", "yuvj420p"});
  EXPECT_EQ(error_of([&] { _assert_bt709_color_contract(full, "RIFE 拼接视频"); }),
            "RIFE 拼接视频色彩契约异常: pix_fmt=yuvj420p, range=pc, space=unknown, transfer=unknown, "
            "primaries=unknown");
  // A WAV file is readable but has no video stream, so this reaches the missing-stream error and
  // not an ffprobe failure.
  const std::string audio = (dir / "a.wav").string();
  ASSERT_TRUE(qvn::proc::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.2", audio}).ok());
  EXPECT_EQ(error_of([&] { _assert_bt709_color_contract(audio); }), "无法读取 RIFE 色彩信息: 缺少视频流");
  // Only the prefix is compared, because the rest is ffprobe's own wording. rfind with position 0
  // returns 0 exactly when the text starts with the prefix.
  EXPECT_EQ(error_of([&] { _rife_source_color_filter((dir / "missing.mp4").string()); }).rfind(
                "无法读取 RIFE 色彩信息: ", 0),
            0u);
}

}  // namespace
