/*
 * Tests the per-frame measurements and the stream that delivers them. Thumbnails built in memory
 * check the arithmetic, generated clips check real decoding, and small shell scripts in place of
 * FFmpeg produce endings that a real decoder rarely gives. The stream tests pull records with
 * next() until nullopt or an error, since that last call is the one that examines how the decoder
 * ended. Some also look at the process's children to see that the decoder is gone.
 */
#include "interpolation/visual_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "interpolation/interpolation_test_util.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace qvn::interpolation {
namespace {

// Packed RGB24 without row padding, side * side * 3 bytes in all, which is the exact size the
// measuring function demands.
std::string uniform(int side, unsigned char r, unsigned char g, unsigned char b) {
  std::string s;
  for (int i = 0; i < side * side; ++i) s += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  return s;
}

TEST(VisualMetrics, OfOneThumbnail) {
  // 384 bytes are 128 pixels, half of a 16 x 16 thumbnail. Every pixel lies 127.5 away from the
  // mean of 127.5, so the spread is 127.5 as well.
  std::string half = uniform(16, 0, 0, 0).substr(0, 384) + uniform(16, 255, 255, 255).substr(0, 384);
  struct Case {
    std::string rgb;
    double mean, std, chroma;
  } cases[] = {
      {uniform(16, 77, 77, 77), 77.0, 0.0, 0.0},      {uniform(16, 255, 255, 255), 255.0, 0.0, 0.0},
      {uniform(16, 0, 0, 0), 0.0, 0.0, 0.0},          {uniform(16, 255, 0, 0), 76.69921875, 0.0, 255.0},
      {uniform(16, 0, 255, 0), 149.4140625, 0.0, 255.0}, {uniform(16, 0, 0, 255), 28.88671875, 0.0, 255.0},
      {half, 127.5, 127.5, 0.0},
  };
  for (const auto& c : cases) {
    FrameVisualMetrics m = _visual_metrics_from_rgb(c.rgb, 7, 16);
    EXPECT_EQ(m.index, 7);
    // Exact comparison works because each luma is a multiple of 1/256, which a double holds
    // without rounding, and the sums stay small enough to be exact too.
    EXPECT_EQ(m.mean_luma, c.mean);
    EXPECT_EQ(m.luma_std, c.std);
    EXPECT_EQ(m.chroma, c.chroma);
  }
  // For (1, 2, 3) the luma is (77 + 300 + 87) / 256 = 1.8125 and the chroma is 3 - 1 = 2. The text
  // also fixes the key order.
  EXPECT_EQ(json::dumps(_visual_metrics_from_rgb(uniform(8, 1, 2, 3), 0, 8).to_json()),
            R"({"index": 0, "mean_luma": 1.8125, "luma_std": 0.0, "chroma": 2.0})");
  try {
    // One byte less than the 16 * 16 * 3 = 768 required, so even the smallest shortfall must be
    // refused.
    _visual_metrics_from_rgb(std::string(767, '\0'), 3, 16);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RIFE 全帧视觉核验帧不完整: frame=3, expected=768, actual=767");
  }
}

std::vector<FrameVisualMetrics> drain(VisualMetricsStream& stream) {
  std::vector<FrameVisualMetrics> out;
  while (auto m = stream.next()) out.push_back(*m);
  return out;
}

// A clip longer than asked for ends cleanly after the expected count. A shorter one hands out the
// frames it has and fails on the next call, with no error tail because FFmpeg itself had nothing
// to report.
TEST(VisualMetricsStream, HandsOutExactlyTheExpectedFrames) {
  const std::string ten = test::source_clip(10).string(), twelve = test::source_clip(12).string();
  auto s = _iter_video_visual_metrics(twelve, 10);
  auto records = drain(s);
  ASSERT_EQ(records.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(records[i].index, i);
  EXPECT_GT(records[0].chroma, 8.0);

  auto short_stream = _iter_video_visual_metrics(ten, 12);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(short_stream.next());
  try {
    short_stream.next();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RIFE 全帧视觉核验只解码到 10/12 帧");
  }
  EXPECT_FALSE(short_stream.next());  // the error ended it
  EXPECT_TRUE(testing::children_of(::getpid()).empty());
}

TEST(VisualMetricsStream, SideAndCountRules) {
  // command() starts nothing, so the clip need not exist. The requested side of 4 is below the
  // minimum and becomes 8.
  auto small = _iter_video_visual_metrics("clip.mp4", 5, 4);
  auto argv = small.command();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "scale=8:8:flags=area,format=rgb24"), argv.end());
  auto def = _iter_video_visual_metrics("clip.mp4", 5);
  argv = def.command();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "scale=16:16:flags=area,format=rgb24"), argv.end());
  EXPECT_EQ(argv[1], "-hide_banner");
  // Index 5 is the first place after the program name and its four fixed arguments, where the
  // filter thread options must begin.
  EXPECT_EQ(argv[5], "-filter_threads");
  EXPECT_EQ(argv.back(), "pipe:1");

  // An 8 x 8 stream of a real clip still yields whole records.
  auto eight = _iter_video_visual_metrics(test::source_clip(3).string(), 3, 1);
  EXPECT_EQ(drain(eight).size(), 3u);

  // The count is checked before anything is started, so the missing file goes unnoticed and the
  // message speaks of the count.
  for (std::int64_t bad : {0, -2}) {
    auto s = _iter_video_visual_metrics("/nonexistent/clip.mp4", bad);
    try {
      s.next();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "RIFE 全帧视觉核验缺少有效帧数");
    }
  }
}

TEST(VisualMetricsStream, UnreadableOrTruncatedClipFailsWithTheTail) {
  testing::TempDir dir;
  auto junk = dir.write("junk.mp4", "not a video at all");
  auto s = _iter_video_visual_metrics(junk.string(), 4);
  try {
    s.next();
    FAIL();
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    // Searching backwards from position 0 is a starts-with test. What follows the line break is
    // FFmpeg's own wording and is left open.
    EXPECT_EQ(what.rfind("RIFE 全帧视觉核验只解码到 0/4 帧:\n", 0), 0u) << what;
  }
  // The second half of an MP4 cut away: never a hang, the decode error.
  std::string whole = testing::read_file(test::source_clip(30));
  auto cut = dir.write("cut.mp4", whole.substr(0, whole.size() / 2));
  auto c = _iter_video_visual_metrics(cut.string(), 30);
  EXPECT_THROW(drain(c), std::runtime_error);
}

// 300 thumbnails of 768 bytes make 230400 bytes, more than a default Linux pipe holds, so the
// decoder is still at work after one frame is read and close() has a live child to end.
TEST(VisualMetricsStream, ClosingEarlyKillsAndReapsTheDecoder) {
  auto s = _iter_video_visual_metrics(test::source_clip(300, "320x240").string(), 300);
  ASSERT_TRUE(s.next());
  ASSERT_EQ(testing::children_of(::getpid()).size(), 1u);
  s.close();
  EXPECT_TRUE(testing::children_of(::getpid()).empty());
  EXPECT_FALSE(s.next());
}

TEST(VisualMetricsStream, TwoStreamsAtOnceEachSeeTheirOwnEnd) {
  // Were a pipe end inherited by the other decoder, the short stream would
  // never see its end and this would hang.
  auto a = _iter_video_visual_metrics(test::source_clip(3).string(), 5);
  ASSERT_TRUE(a.next());
  // The second decoder has to start while the first stream is still open, or there would be no
  // descriptor for it to inherit.
  auto b = _iter_video_visual_metrics(test::source_clip(300, "320x240").string(), 300);
  ASSERT_TRUE(b.next());
  ASSERT_TRUE(a.next());
  ASSERT_TRUE(a.next());
  EXPECT_THROW(a.next(), std::runtime_error);
  // One of the 300 frames was taken above, which leaves 299; the failure of the other stream must
  // not disturb this one.
  EXPECT_EQ(drain(b).size(), 299u);
}

// A 16 x 16 frame is 768 bytes, so the scripts can end exactly on a frame boundary or inside a
// frame. Six pieces of 256 bytes make 1536, two whole frames.
TEST(VisualMetricsStream, StandInDecoderEndings) {
  testing::TempDir dir;
  struct Case {
    const char* script;
    std::int64_t expected;
    // Records handed out before the end or the error. A failing exit still yields its whole frame
    // first, since the status is read by the following call.
    std::size_t records;
    const char* error;
  } cases[] = {
      // One whole frame, then a silent failure: the line break still follows "):".
      {"head -c 768 /dev/zero; exit 1", 1, 1, "RIFE 全帧视觉核验 FFmpeg 失败 (exit 1):\n"},
      {"head -c 768 /dev/zero; echo 'late error' >&2; exit 2", 1, 1, "RIFE 全帧视觉核验 FFmpeg 失败 (exit 2):\nlate error"},
      // Ending inside a frame counts as a short stream.
      {"head -c 767 /dev/zero", 1, 0, "RIFE 全帧视觉核验只解码到 0/1 帧"},
      {"printf 'a\\nb\\nc\\n' >&2; head -c 100 /dev/zero", 2, 0, "RIFE 全帧视觉核验只解码到 0/2 帧:\na\nb\nc"},
      // Frames in small pieces are gathered whole.
      {"for i in 1 2 3 4 5 6; do head -c 256 /dev/zero; sleep 0.01; done", 2, 2, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto fake = testing::write_stand_in(dir / ("bin" + std::to_string(n++)), "ffmpeg", c.script);
    auto s = _iter_video_visual_metrics("clip.mp4", c.expected, 16, fake.string());
    std::size_t got = 0;
    std::string error;
    try {
      while (s.next()) ++got;
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(got, c.records) << c.script;
    EXPECT_EQ(error, c.error ? c.error : "") << c.script;
  }
  // A decoder that cannot start: the start error itself.
  auto missing = _iter_video_visual_metrics("clip.mp4", 1, 16, (dir / "no-such-ffmpeg").string());
  EXPECT_THROW(missing.next(), proc::SpawnError);
}

}  // namespace
}  // namespace qvn::interpolation
