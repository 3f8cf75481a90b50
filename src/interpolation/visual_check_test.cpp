/*
 * Tests the acceptance check for interpolated clips on three levels: the mapping from output
 * frames to source frames, the verdict on hand-written measurements, and the whole contract on
 * generated clips. The first two run without any decoder, so a wrong limit shows up apart from
 * video handling. The clip cases that expect an error go through a helper that turns the exception
 * type into a retryable flag, which lets both the message and the kind of failure be compared.
 * After most of them the process must have no children left.
 */
#include "interpolation/visual_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "interpolation/interpolation_test_util.h"
#include "interpolation/rife_errors.h"
#include "testing/console_capture.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace qvn::interpolation {
namespace {

// The pairs follow the position i * (S - 1) / (T - 1): left is its whole part, and right is the
// next frame, held at the last one. For 3 -> 5, frame 3 lies at 3 * 2 / 4 = 1.5 and is compared
// with {1, 2}. A single output frame would make the divisor zero, and it is expected to use source
// frame 0 alone.
TEST(VisualCheck, OutputFramesMapToTheirNeighbouringSourceFrames) {
  struct Case {
    std::int64_t S, T;
    std::vector<std::pair<std::int64_t, std::int64_t>> refs;
  } cases[] = {
      {2, 5, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}}},
      {3, 5, {{0, 1}, {0, 1}, {1, 2}, {1, 2}, {2, 2}}},
      {4, 1, {{0, 0}}},
      {1, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {5, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 4}}},
  };
  for (const auto& c : cases) {
    for (std::int64_t i = 0; i < c.T; ++i) {
      EXPECT_EQ(source_references(i, c.S, c.T), c.refs[i]) << c.S << "->" << c.T << " frame " << i;
    }
  }
}

// The index stays 0 because the findings end in "frame=" without a number, so these rows depend on
// the three measurements alone.
FrameVisualMetrics m(double mean, double std, double chroma) { return {0, mean, std, chroma}; }

// The rows fix the order of the checks as well as their limits. An all-zero frame against the
// bright reference is black, colourless and flat at once, and black must be the finding reported.
// With references of luma 15.9 and 120 the black finding drops out and grey is next, so one dark
// neighbour is enough to explain a dark frame.
TEST(VisualCheck, FindingsAndTheirSourceGuards) {
  const FrameVisualMetrics bright = m(120, 40, 60);
  struct Case {
    FrameVisualMetrics out;
    std::vector<FrameVisualMetrics> refs;
    const char* finding;  // nullptr: passes
  } cases[] = {
      {m(0, 0, 0), {bright}, "RIFE 插值帧异常黑屏: frame="},
      {m(3.0, 2.0, 0), {m(16.0, 40, 60)}, "RIFE 插值帧异常黑屏: frame="},
      {m(3.0, 2.0, 0), {m(15.9, 40, 60), bright}, "RIFE 插值帧异常灰度化: frame="},
      {m(3.0, 2.0, 30), {m(15.9, 40, 60), bright}, "RIFE 插值帧退化为纯色画面: frame="},
      {m(0, 0, 0), {m(10, 4, 3), bright}, nullptr},  // a dark, colourless, flat reference explains it
      {m(3.01, 0, 0), {bright}, "RIFE 插值帧异常灰度化: frame="},
      {m(255, 0, 0), {bright}, "RIFE 插值帧异常白屏: frame="},
      {m(252.0, 2.0, 0), {m(239.0, 40, 60)}, "RIFE 插值帧异常白屏: frame="},
      {m(255, 0, 0), {m(239.5, 40, 60)}, "RIFE 插值帧异常灰度化: frame="},
      {m(128, 30, 2.0), {m(100, 30, 8.0)}, nullptr},  // 2.0 is not below 8.0 x 0.25
      {m(128, 30, 1.99), {m(100, 30, 8.0)}, "RIFE 插值帧异常灰度化: frame="},
      {m(128, 30, 0), {m(100, 30, 7.9)}, nullptr},  // a monochrome source
      {m(128, 1.0, 30), {m(100, 8.0, 30)}, "RIFE 插值帧退化为纯色画面: frame="},
      {m(128, 1.2, 30), {m(100, 8.0, 30)}, nullptr},  // 1.2 is not below 8.0 x 0.15
      {m(128, 0, 30), {m(100, 7.9, 30)}, nullptr},    // a flat source
      {m(128, 30, 30), {bright}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = corruption_finding(c.out, c.refs);
    if (c.finding) {
      ASSERT_TRUE(got) << c.finding;
      // The finding is a C string, so the text is compared; equal literals need not share an
      // address.
      EXPECT_STREQ(*got, c.finding);
    } else {
      // The streamed *got is evaluated just when the expectation fails, which is when a finding
      // exists to print.
      EXPECT_FALSE(got) << *got;
    }
  }
}

// Runs one check and reports its message, with an empty string for a pass. The corruption type has
// its own handler ahead of the general one so that the two kinds stay apart. An exception of
// another type is not caught and fails the test.
std::string failure_of(const std::function<void()>& run, bool& retryable) {
  try {
    run();
  } catch (const _RifeVisualCorruptionError& e) {
    retryable = true;
    return e.what();
  } catch (const std::runtime_error& e) {
    retryable = false;
    return e.what();
  }
  retryable = false;
  return "";
}

// The frame number counts from zero, so frame=6 is the seventh frame. Whole messages are compared,
// which means nothing may follow the number. The plain clips must fail at frame 0, and mid-grey
// must be reported as loss of colour, not as black or white.
TEST(VisualCheck, GreyOrBlackOutputOfAColourfulSourceIsRejectedAtItsFrame) {
  const std::string source = test::source_clip(12).string();
  struct Case {
    std::string output;
    std::int64_t target;
    std::string error;
  } cases[] = {
      {test::turns_grey_clip(6, 6).string(), 12, "RIFE 插值帧异常灰度化: frame=6"},
      {test::flat_clip("black", 20).string(), 20, "RIFE 插值帧异常黑屏: frame=0"},
      {test::flat_clip("gray", 20).string(), 20, "RIFE 插值帧异常灰度化: frame=0"},
      {test::flat_clip("white", 20).string(), 20, "RIFE 插值帧异常白屏: frame=0"},
  };
  for (const auto& c : cases) {
    bool retryable = false;
    EXPECT_EQ(failure_of([&] { _assert_rife_visual_contract(source, c.output, 12, c.target); }, retryable), c.error);
    EXPECT_TRUE(retryable) << c.error;
    // Looked up straight after the throw, so the failing path itself must have stopped and reaped
    // both decoders.
    EXPECT_TRUE(testing::children_of(::getpid()).empty());
  }
}

TEST(VisualCheck, TrueSourcesPassAndTheSummaryIsLogged) {
  testing::ConsoleCapture console;
  const std::string grey = test::flat_clip("gray", 20).string();
  _assert_rife_visual_contract(test::flat_clip("gray", 10).string(), grey, 10, 20);
  EXPECT_EQ(console.out(), "[RIFE] 全帧视觉核验 20 帧: chroma 0.00->0.00, detail 0.00->0.00, "
                           "color=yuv420p/tv/bt709/bt709/bt709\n");
  console.clear();
  const std::string source = test::source_clip(12).string();
  _assert_rife_visual_contract(source, source, 12, 12);
  // With the same clip on both sides and equal counts, the same 12 frames are measured twice, so
  // the averages can be compared for exact equality.
  auto summary = _scan_rife_visual_contract_full(source, source, 12, 12);
  EXPECT_EQ(summary.frames, 12);
  EXPECT_EQ(summary.source.chroma, summary.output.chroma);
  EXPECT_GT(summary.source.chroma, 8.0);
  EXPECT_NE(console.out().find("[RIFE] 全帧视觉核验 12 帧: chroma "), std::string::npos);
}

// Each row pairs a broken contract with the kind of error it must raise. The short 10-frame source
// appears twice: through the full contract its scan error becomes retryable, while the direct scan
// raises the same message as a plain runtime_error.
TEST(VisualCheck, ContractFailuresKeepTheirKind) {
  const std::string source = test::source_clip(12).string();
  testing::TempDir dir;
  std::string whole = testing::read_file(test::source_clip(30));
  const std::string cut = dir.write("cut.mp4", whole.substr(0, whole.size() * 2 / 3)).string();
  auto untagged = test::lavfi_clip("rife-untagged-12.mp4", "testsrc2=size=64x48:rate=30", 12,
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  auto at_25 = test::lavfi_clip("rife-src-25fps.mp4", "testsrc2=size=64x48:rate=25", 12);
  struct Case {
    std::function<void()> run;
    std::string prefix;
    // True when the failure must arrive as _RifeVisualCorruptionError.
    bool retryable;
  } cases[] = {
      {[&] { _assert_rife_visual_contract(source, source, 12, 13); }, "视频帧契约不一致: expected=13@30/1, actual=12@30/1",
       false},
      {[&] { _assert_rife_visual_contract(source, at_25.string(), 12, 12); },
       "视频帧契约不一致: expected=12@30/1, actual=12@25/1", false},
      {[&] { _assert_rife_visual_contract(source, test::source_clip(12, "32x24").string(), 12, 12); },
       "RIFE 输出尺寸不一致: source=(64, 48), output=(32, 24)", true},
      {[&] { _assert_rife_visual_contract(source, untagged.string(), 12, 12); },
       "RIFE 输出色彩契约异常: range=unknown, space=unknown, transfer=unknown, primaries=unknown", false},
      // The source has fewer frames than claimed: the scan's error, made retryable.
      {[&] { _assert_rife_visual_contract(test::source_clip(10).string(), source, 12, 12); },
       "RIFE 全帧视觉核验只解码到 10/12 帧", true},
      {[&] { _assert_rife_visual_contract(test::source_clip(16).string(), source, 12, 12); }, "", false},
      {[&] { _scan_rife_visual_contract_full(test::source_clip(10).string(), source, 12, 12); },
       "RIFE 全帧视觉核验只解码到 10/12 帧", false},
      {[&] { _assert_rife_visual_contract(source, cut, 12, 30); }, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    bool retryable = false;
    std::string error = failure_of(c.run, retryable);
    ++n;
    // The truncated clip is the eighth row, so a row added before it must move this number as
    // well.
    if (n == 8) {
      // A truncated clip: some error, never a hang (its kind depends on where the cut fell).
      EXPECT_FALSE(error.empty());
      continue;
    }
    // Just the prefix is compared, since a decode error can carry FFmpeg's own text after it. For
    // an empty prefix neither message nor kind is compared, which leaves the check for remaining
    // children.
    EXPECT_EQ(error.substr(0, c.prefix.size()), c.prefix) << n << ": " << error;
    if (!c.prefix.empty()) {
      EXPECT_EQ(retryable, c.retryable) << n << ": " << error;
    }
    EXPECT_TRUE(testing::children_of(::getpid()).empty());
  }
}

}  // namespace
}  // namespace qvn::interpolation
