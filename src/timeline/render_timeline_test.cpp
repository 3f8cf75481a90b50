/*
 * Exercises the timeline planner from its exact arithmetic up to whole plans, so a failure low
 * down explains failures above it. Seconds become whole frames first, then cues are placed on the
 * source frame grid, then plans and speed factors are compared with hand-worked numbers. Random
 * cue sets check relations that have no fixed expected value, such as speech not overlapping. The
 * last group takes valid plans, breaks one relation at a time and expects the self-check to name
 * it. Most hand-worked cases use 30 fps and 44100 Hz, which gives 1470 samples per frame, and a 10
 * second source of 300 frames.
 */
#include "timeline/render_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "testing/errors.h"
#include "timeline/render_timeline_detail.h"

namespace qvn::timeline {
namespace {

using detail::ceil_div;
using detail::ceil_product;
using detail::round_half_up_product;

// The two ends of the 64-bit range, used to reach results that only just fit and results that do
// not.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using testing::error_of;

// ---------------------------------------------------------------------------
// Exact arithmetic

struct ProductCase {
  double seconds;
  std::int64_t rate;
  // An empty optional is an expected result here: it stands for a product outside 64 bits, not for
  // a case without an expectation.
  std::optional<std::int64_t> rounded;
  std::optional<std::int64_t> ceiling;
};

// Both functions must agree on the decimal value and differ only in rounding. For 10.51 x 30 the
// product is 315.3, which rounds to 315 but has the ceiling 316. For 0.35 x 30 the decimal product
// is exactly 10.5 and gives 11, while the binary value just below it would give 10. The tiny
// inputs show that a positive product, however small, still has the ceiling 1, and 9.2e18 and
// 9.3e18 sit on either side of the 64-bit limit.
TEST(TimelineArithmetic, ProductsReadTheShortestDecimalExactly) {
  const ProductCase cases[] = {
      {0.05, 30, 2, 2},
      {0.35, 30, 11, 11},  // the double itself lies just below 10.5 / 30
      {-0.05, 30, -1, -1},
      {1.0 / 60, 30, 0, 1},  // 0.016666666666666666 x 30 is just below 0.5
      {0.1, 30, 3, 3},       // the double 0.1 times 30 is just above 3
      {10.0, 30, 300, 300},
      {10.5, 30, 315, 315},
      {10.51, 30, 315, 316},
      {0.0, 30, 0, 0},
      {-0.0, 30, 0, 0},
      {-0.1, 30, -3, -3},
      {-0.11, 30, -3, -3},  // -3.3
      {-0.12, 30, -4, -3},  // -3.6
      {2.5, 1, 3, 3},
      {-2.5, 1, -2, -2},
      {1e-05, 100000, 1, 1},
      {12.345, 1000, 12345, 12345},
      {1e-30, 30, 0, 1},
      {-1e-30, 30, 0, 0},
      {5e-324, kMax, 0, 1},
      {1e-20, kMax, 0, 1},            // 0.092...
      {1.5e-18, 1000000000000000000, 2, 2},
      {0.3, 1000000000000000000, 300000000000000000, 300000000000000000},
      {9.2e18, 1, 9200000000000000000, 9200000000000000000},
      {4.0, 0, 0, 0},
      {0.5, -3, -1, -1},  // -1.5 rounds up to -1
      // Beyond 64 bits.
      {1e300, 30, std::nullopt, std::nullopt},
      {9.3e18, 1, std::nullopt, std::nullopt},
      {2.0, kMax, std::nullopt, std::nullopt},
      {-1e19, 1, std::nullopt, std::nullopt},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " x " << c.rate);
    EXPECT_EQ(round_half_up_product(c.seconds, c.rate), c.rounded);
    EXPECT_EQ(ceil_product(c.seconds, c.rate), c.ceiling);
  }
}

// C++ division truncates toward zero, so a quotient with a remainder and operands of opposite sign
// is one too high for a floor. For -7 / 2 truncation gives -3 and the correction gives -4. The
// divisor must not be zero.
std::int64_t floor_div_ref(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

TEST(TimelineArithmetic, ProductsMatchIntegerArithmeticOnMillisecondValues) {
  // k / 1000 prints as that decimal, so the exact products are integer
  // quotients that a reference can compute directly.
  std::mt19937_64 rng(20240611);
  // The range keeps the reference itself exact: the largest product is 100000000 x 60000 = 6e12,
  // so doubling it and adding 1000 stays far inside 64 bits.
  std::uniform_int_distribution<std::int64_t> ms(-100000000, 100000000);
  const std::int64_t rates[] = {1, 24, 25, 30, 44100, 48000, 60000};
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t k = ms(rng);
    const std::int64_t rate = rates[i % std::size(rates)];
    // k has at most nine digits, well within the fifteen a double preserves, which is why the
    // shortest text gives back exactly k / 1000.
    const double seconds = static_cast<double>(k) / 1000.0;
    const std::int64_t n = k * rate;
    // Half up is floor(n / 1000 + 1 / 2), written over the common denominator 2000. With k = 350
    // and rate 30, n is 10500 and 22000 / 2000 gives 11. With k = -50, n is -1500 and -2000 / 2000
    // gives -1, so a negative half also moves toward +infinity.
    ASSERT_EQ(round_half_up_product(seconds, rate), floor_div_ref(2 * n + 1000, 2000)) << k;
    // A ceiling is the negated floor of the negated value. For k = 10510 and rate 30, n is 315300,
    // the floor of -315.3 is -316 and the result is 316.
    ASSERT_EQ(ceil_product(seconds, rate), -floor_div_ref(-n, 1000)) << k;
  }
}

// NaN and infinity throw instead of giving nullopt, which keeps nullopt for finite products that
// are merely too large.
TEST(TimelineArithmetic, NonFiniteValuesHaveNoFraction) {
  EXPECT_THROW(round_half_up_product(std::nan(""), 30), std::invalid_argument);
  EXPECT_THROW(ceil_product(INFINITY, 30), std::invalid_argument);
}

// Truncation already is the ceiling when the exact quotient is negative, as in -7 / 3 = -2, so
// only positive quotients with a remainder need one added. The pair kMax and 2 rules out the
// shortcut of adding denominator - 1 to the numerator, because that sum would overflow.
TEST(TimelineArithmetic, CeilDivForEverySign) {
  const std::int64_t cases[][3] = {
      {7, 3, 3},       {-7, 3, -2},     {7, -3, -2}, {-7, -3, 3},   {0, 1470, 0},
      {1470, 1470, 1}, {1471, 1470, 2}, {6, 3, 2},   {kMax, 1, kMax}, {kMin, 1, kMin},
      {kMax, 2, kMax / 2 + 1}, {kMin, 2, kMin / 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ceil_div(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
  EXPECT_THROW(ceil_div(1, 0), std::domain_error);
  // The quotient would be 2^63, one more than the type can hold. A plain C++ division here is
  // undefined behaviour, so the function has to refuse before dividing.
  EXPECT_THROW(ceil_div(kMin, -1), std::overflow_error);
}

TEST(TimelineArithmetic, IntegerQuotientsAreCorrectlyRounded) {
  // Past 2^53 each operand would round on its own conversion to double.
  struct Case {
    std::int64_t numerator, denominator;
    double quotient;
  };
  // The expected values are compared exactly, with no tolerance. The last row is 2^53 + 1, which
  // lies halfway between two doubles and goes to the even one, 9007199254740992.
  const Case cases[] = {
      {45, 30, 1.5},
      {301, 30, 10.033333333333333},
      {5258986265376043509, 3, 1.7529954217920146e+18},
      {4154830492154097476, 1000003, 4154818027700.014},
      {6251833140979569119, 24, 2.604930475408154e+17},
      {9007199254740995, 3, 3002399751580331.5},
      {kMin, 3, -3.0744573456182584e+18},
      {kMax, kMax - 1, 1.0},
      {kMax, 30, 3.0744573456182586e+17},
      {7, 4611686018427387905, 1.5178830414797062e-18},
      {-4611686018427387905, 2305843009213693955, -2.0},
      {9007199254740993, 1, 9007199254740992.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.numerator << " / " << c.denominator);
    EXPECT_EQ(detail::true_divide(c.numerator, c.denominator), c.quotient);
    // The same quotient must come out of all three routes, since the self-check compares seconds
    // fields with frame / fps for equality. Negative denominators go through true_divide alone
    // because an fps is positive.
    if (c.denominator > 0) {
      EXPECT_EQ(detail::frame_seconds(c.numerator, c.denominator), c.quotient);
      TimelinePlan plan;
      plan.total_frames = c.numerator;
      plan.fps = c.denominator;
      EXPECT_EQ(plan.duration(), c.quotient);
    }
  }
  // Zero over a negative number is negative zero. It compares equal to 0.0, so only the sign bit
  // can tell the two apart.
  EXPECT_TRUE(std::signbit(detail::true_divide(0, -(std::int64_t{1} << 60))));
}

TEST(TimelineArithmetic, NonNegativeSecondsValidation) {
  EXPECT_EQ(detail::validate_nonnegative_seconds(0.0, "x"), 0.0);
  EXPECT_EQ(detail::validate_nonnegative_seconds(7.0, "x"), 7.0);
  // Negative zero passes because it is not less than zero. The comparison holds for either sign of
  // the result, so it shows acceptance and not which zero comes back.
  EXPECT_EQ(detail::validate_nonnegative_seconds(-0.0, "x"), 0.0);
  // INFINITY is a float, and the casts give the braced list the single element type that its
  // deduction needs.
  for (double bad : {-0.5, std::nan(""), double(INFINITY), -double(INFINITY)}) {
    try {
      detail::validate_nonnegative_seconds(bad, "x");
      // Reached only when nothing was thrown. Without it a value that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "x must be a finite non-negative real number");
    }
  }
}

// ---------------------------------------------------------------------------
// Records

static_assert(!std::is_constructible_v<TimelineChunk, ChunkKind, double, double, std::int64_t,
                                       std::int64_t, std::int64_t, std::int64_t>,
              "cue_index has no default");

TEST(TimelineRecords, DefaultsPropertiesEqualityAndReplacement) {
  TimelineCueInput cue{.index = 1, .source_start = 1.0, .source_end = 2.0, .audio_samples = 10};
  EXPECT_EQ(cue.text, "");
  TimelineCueInput same{1, 1.0, 2.0, 10};
  EXPECT_EQ(cue, same);
  TimelineCueInput retimed = cue.with_audio_samples(9);
  // The copy differs while cue keeps its old length, so re-timing leaves the caller's record
  // alone.
  EXPECT_NE(retimed, cue);
  EXPECT_EQ(retimed.audio_samples, 9);
  // Putting the old length back restores equality, which proves that no other field changed on the
  // way.
  EXPECT_EQ(retimed.with_audio_samples(10), cue);

  PlannedCue planned;
  planned.source_start_frame = 30;
  planned.source_end_frame = 75;
  EXPECT_EQ(planned.source_frames(), 45);

  // The output range starts at 100 and the source range at 0, so the two length methods agree only
  // if each subtracts its own pair of fields.
  TimelineChunk chunk(ChunkKind::gap, 0.0, 2.0, 0, 60, 100, 160, std::nullopt);
  EXPECT_EQ(chunk.stretch_frames, 0);
  EXPECT_EQ(chunk.target_frames(), 60);
  EXPECT_EQ(chunk.source_frames(), 60);

  TimelinePlan plan;
  plan.total_frames = 45;
  plan.fps = 30;
  EXPECT_EQ(plan.duration(), 1.5);

  EXPECT_EQ(to_string(ChunkKind::gap), "gap");
  EXPECT_EQ(to_string(ChunkKind::cue), "cue");
  EXPECT_EQ(to_string(ChunkKind::tail), "tail");
}

// ---------------------------------------------------------------------------
// Quantisation (30 fps, 10.0 s, 300 frames)

std::vector<detail::QuantizedCue> quantize(const std::vector<TimelineCueInput>& cues,
                                           double duration = 10.0) {
  // A partly filled last frame counts as a whole one, matching the planner, where 10.01 s gives
  // 301 frames. The duration must give a frame count that fits 64 bits, as nullopt is not handled
  // here.
  auto frames = ceil_product(duration, 30);
  return detail::quantize_inputs(cues, duration, *frames, 30);
}

struct QuantizeCase {
  const char* name;
  std::vector<TimelineCueInput> cues;
  // These are frames on the 30 fps source grid, with the end exclusive, so touching cues share a
  // boundary number.
  std::vector<std::array<std::int64_t, 3>> frames;  // index, start, end
};

// A cue must own at least one frame and may not share it. The cue from 1.0 to 1.01 s covers only
// 0.3 of a frame and still gets 30 to 31. When cues 5 and 4 both start at 1.0 s, cue 5 sorts first
// because it ends earlier, takes frame 30 and pushes the start of cue 4 to 31. An overlap of half
// a microsecond is tolerated, and the later cue starts at frame 60, where the earlier one ends.
TEST(TimelineQuantize, PlacesCuesOnWholeFramesInSourceOrder) {
  const QuantizeCase cases[] = {
      {"empty", {}, {}},
      {"one cue", {{0, 1.0, 2.0, 0}}, {{0, 30, 60}}},
      {"touching", {{0, 0.0, 1.0, 0}, {1, 1.0, 2.0, 0}}, {{0, 0, 30}, {1, 30, 60}}},
      {"sorted by time", {{2, 5.0, 6.0, 0}, {1, 1.0, 2.0, 0}}, {{1, 30, 60}, {2, 150, 180}}},
      {"sub-microsecond overlap",
       {{0, 1.0, 2.0, 0}, {1, 1.9999995, 3.0, 0}},
       {{0, 30, 60}, {1, 60, 90}}},
      {"short cue gets one frame", {{0, 1.0, 1.01, 0}}, {{0, 30, 31}}},
      {"decimal half rounds up", {{0, 0.35, 1.0, 0}}, {{0, 11, 30}}},
      {"ends at video end", {{0, 9.0, 10.0, 0}}, {{0, 270, 300}}},
      {"same start, tiny first",
       {{5, 1.0, 1.0000005, 0}, {4, 1.0, 2.0, 0}},
       {{5, 30, 31}, {4, 31, 60}}},
      {"negative index", {{-3, 1.0, 2.0, 0}}, {{-3, 30, 60}}},
  };
  for (const QuantizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = quantize(c.cues);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(out.size(), c.frames.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].index, c.frames[i][0]);
      EXPECT_EQ(out[i].source_start_frame, c.frames[i][1]);
      EXPECT_EQ(out[i].source_end_frame, c.frames[i][2]);
    }
  }
  // Speech length and text play no part in placement but must travel with the cue to the planner.
  auto carried = quantize({{4, 1.0, 2.0, 1234, "你好"}});
  EXPECT_EQ(carried[0].audio_samples, 1234);
  EXPECT_EQ(carried[0].text, "你好");
}

TEST(TimelineQuantize, RejectsBadCuesWithTheirMessages) {
  const double nan = std::nan("");
  // The first row breaks several rules at once and expects the duplicate index to be reported, so
  // uniqueness is checked before times and lengths. Non-finite and negative times are reported by
  // position in the input, as in cues[0] for the cue with index 1, while later rules name the cue
  // by its index. A start equal to the duration is already outside. The last row starts at 9.99 x
  // 30 = 299.7, which lands on frame 300, where no source frame is left.
  const std::pair<std::vector<TimelineCueInput>, const char*> cases[] = {
      {{{4, 1.0, 2.0, 0}, {4, nan, nan, -1}}, "duplicate cue index: 4"},
      {{{0, 1.0, 2.0, 0}, {1, -0.5, 2.0, 0}},
       "cues[1].source_start must be a finite non-negative real number"},
      {{{1, 1.0, nan, 0}}, "cues[0].source_end must be a finite non-negative real number"},
      {{{2, 2.0, 2.0, 0}}, "cue 2 source_end must be greater than source_start"},
      {{{3, 12.5, 14.0, 0}}, "cue 3 source range [12.5, 14.0) is outside video duration 10.0"},
      {{{3, 10.0, 11.0, 0}}, "cue 3 source range [10.0, 11.0) is outside video duration 10.0"},
      {{{3, 1e-05, 10.5, 0}}, "cue 3 source range [1e-05, 10.5) is outside video duration 10.0"},
      {{{6, 1.0, 2.0, -1}}, "cue 6 audio_samples must be non-negative"},
      {{{4, 1.0, 2.0, 0}, {7, 1.5, 3.0, 0}},
       "cue 7 overlaps cue 4; overlapping subtitle/TTS cues are not supported by advanced "
       "rendering"},
      {{{8, 1.0, 2.0, 0}, {9, 1.0, 3.0, 0}},
       "cue 9 overlaps cue 8; overlapping subtitle/TTS cues are not supported by advanced "
       "rendering"},
      {{{0, 9.99, 10.0, 0}},
       "cue 0 cannot be assigned a non-overlapping source frame inside the video"},
  };
  for (const auto& [cues, message] : cases) {
    EXPECT_EQ(error_of([&] { quantize(cues); }), message);
  }
  // The loop compares message text; this line also pins the exception type.
  EXPECT_THROW(quantize({{0, 1.0, 2.0, -1}}), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Planner

const std::vector<TimelineCueInput> kExampleCues = {
    {0, 1.0, 2.0, 110250, "first"},
    {1, 2.5, 3.0, 13230, "second"},
};

TEST(TimelinePlanner, WorkedExample) {
  // Cue 0 speaks for 110250 / 1470 = 75 frames but has 30 of its own and a 15-frame gap after it,
  // so 30 are missing. The borrow cap of 500 ms gives 15 of them and the pictures stretch by the
  // other 15. Its speech therefore runs from 30 - 15 = 15 to 90. The 9 frames of cue 1 fit, and
  // that cue only moves 15 frames later on the output clock.
  TimelinePlan plan = build_timeline_plan(kExampleCues, 10.0);
  EXPECT_EQ(plan.fps, 30);
  EXPECT_EQ(plan.sample_rate, 44100);
  EXPECT_EQ(plan.source_total_frames, 300);
  EXPECT_EQ(plan.total_frames, 315);
  // 315 frames x 1470 samples.
  EXPECT_EQ(plan.total_samples, 463050);
  EXPECT_EQ(plan.video_duration, 10.0);
  EXPECT_EQ(plan.duration(), 10.5);
  EXPECT_EQ(plan.guard_frames, 2);
  EXPECT_EQ(plan.max_leading_borrow_frames, 15);

  ASSERT_EQ(plan.cues.size(), 2u);
  PlannedCue c0{0, 1.0, 2.0, 30, 60, 30, 75, 15, 90, 22050, 132300, 110250, 15, 15, "first"};
  PlannedCue c1{1, 2.5, 3.0, 75, 90, 90, 105, 90, 99, 132300, 145530, 13230, 0, 0, "second"};
  // Comparing whole records also covers the seconds fields, which must stay on the source clock
  // although the output positions moved.
  EXPECT_EQ(plan.cues[0], c0);
  EXPECT_EQ(plan.cues[1], c1);

  // The 15 extra frames sit in the first cue chunk alone. Later chunks keep their length and shift
  // by 15, so output 75 to 90 still shows source 60 to 75.
  const std::vector<TimelineChunk> chunks = {
      {ChunkKind::gap, 0.0, 1.0, 0, 30, 0, 30, std::nullopt, 0},
      {ChunkKind::cue, 1.0, 2.0, 30, 60, 30, 75, 0, 15},
      {ChunkKind::gap, 2.0, 2.5, 60, 75, 75, 90, std::nullopt, 0},
      {ChunkKind::cue, 2.5, 3.0, 75, 90, 90, 105, 1, 0},
      {ChunkKind::tail, 3.0, 10.0, 90, 300, 105, 315, std::nullopt, 0},
  };
  EXPECT_EQ(plan.chunks, chunks);
}

TEST(TimelinePlanner, NoCuesGiveOneTailChunk) {
  // 10.01 x 30 is 300.3 and rounds up to 301 frames. The plan then reports 301 / 30 and not the
  // duration passed in, so that its seconds stay tied to whole frames.
  TimelinePlan plan = build_timeline_plan({}, 10.01);
  EXPECT_EQ(plan.source_total_frames, 301);
  EXPECT_EQ(plan.video_duration, 301.0 / 30.0);
  EXPECT_EQ(plan.total_frames, 301);
  EXPECT_TRUE(plan.cues.empty());
  // No empty gap chunk is placed before the tail; a chunk of zero frames would fail the
  // self-check.
  ASSERT_EQ(plan.chunks.size(), 1u);
  EXPECT_EQ(plan.chunks[0],
            TimelineChunk(ChunkKind::tail, 0.0, 301.0 / 30.0, 0, 301, 0, 301, std::nullopt));
}

// Speech lengths in frames at the defaults.
std::int64_t frames_of_speech(double frames) { return static_cast<std::int64_t>(frames * 1470); }

TEST(TimelinePlanner, BorrowAndStretchEdgeCases) {
  struct Case {
    const char* name;
    std::vector<TimelineCueInput> cues;
    std::int64_t borrow_ms;
    // Per cue: leading borrow, stretch, audio start frame, audio end frame.
    std::vector<std::array<std::int64_t, 4>> expected;
  };
  // Missing frames are speech minus own pictures minus the gap after them. At frame 0 that is 50 -
  // 30 - 15 = 5, all stretched because nothing lies before the cue. The touching cue misses 70 -
  // 30 - 15 = 25 and has no gap in front to borrow from. A cap of 33 ms is 0.99 frame and counts
  // as 0, leaving 50 - 30 = 20 to stretch. The last cue has 15 frames plus 15 of tail for 50 of
  // speech, so it borrows 15 and stretches 5.
  const Case cases[] = {
      {"cue at frame 0 cannot borrow",
       {{0, 0.0, 1.0, frames_of_speech(50)}, {1, 1.5, 2.0, 0}},
       500,
       {{0, 5, 0, 50}, {0, 0, 50, 50}}},
      {"touching cue cannot borrow",
       {{0, 1.0, 2.0, 0}, {1, 2.0, 3.0, frames_of_speech(70)}, {2, 3.5, 4.0, 0}},
       500,
       {{0, 0, 30, 30}, {0, 25, 60, 130}, {0, 0, 130, 130}}},
      {"short speech starts at the visual start",
       {{0, 1.0, 2.0, frames_of_speech(10)}},
       500,
       {{0, 0, 30, 40}}},
      {"one extra sample takes one more frame",
       {{0, 1.0, 1.0 + 1.0 / 30, 1471}, {1, 1.0 + 2.0 / 30, 2.0, 0}},
       500,
       {{0, 0, 30, 32}, {0, 0, 32, 32}}},
      {"borrow below one frame is no borrow",
       {{0, 1.0, 2.0, frames_of_speech(50)}, {1, 2.0, 3.0, 0}},
       33,
       {{0, 20, 30, 80}, {0, 0, 80, 80}}},
      {"previous speech ending at the visual start blocks borrowing",
       {{0, 1.0, 2.0, frames_of_speech(45)}, {1, 2.5, 3.0, frames_of_speech(40)}, {2, 3.0, 3.5, 0}},
       500,
       {{0, 0, 30, 75}, {0, 25, 75, 115}, {0, 0, 115, 115}}},
      {"last cue overrunning the video end",
       {{0, 9.0, 9.5, frames_of_speech(50)}},
       500,
       {{15, 5, 255, 305}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelinePlan plan = build_timeline_plan(c.cues, 10.0, 30, 44100, 2, c.borrow_ms);
    ASSERT_EQ(plan.cues.size(), c.expected.size());
    std::int64_t stretch = 0;
    for (std::size_t i = 0; i < plan.cues.size(); ++i) {
      const PlannedCue& q = plan.cues[i];
      EXPECT_EQ(q.leading_borrow_frames, c.expected[i][0]) << i;
      EXPECT_EQ(q.stretch_frames, c.expected[i][1]) << i;
      EXPECT_EQ(q.audio_start_frame, c.expected[i][2]) << i;
      EXPECT_EQ(q.audio_end_frame, c.expected[i][3]) << i;
      // Speech must finish inside the output even when it overruns the source, as in the last
      // case, where both end at 305.
      EXPECT_LE(q.audio_end_frame, plan.total_frames);
      stretch += q.stretch_frames;
    }
    // Stretching is the only thing that lengthens the output. Filling a gap or starting early adds
    // no frames.
    EXPECT_EQ(plan.total_frames, 300 + stretch);
  }
}

TEST(TimelinePlanner, BorrowCapInFramesRoundsDown) {
  // The cap is milliseconds x fps / 1000 with the fraction dropped: 499 ms at 30 fps is 14.97 and
  // gives 14, and 500 ms at 25 fps is 12.5 and gives 12. Rounding up would allow more borrowing
  // than was asked for.
  const std::int64_t cases[][3] = {{500, 30, 15}, {499, 30, 14}, {33, 30, 0}, {500, 25, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(build_timeline_plan({}, 1.0, c[1], 44100, 2, c[0]).max_leading_borrow_frames, c[2]);
  }
  // 44100 / 25 gives 1764 samples per frame, so the sample clock follows the fps passed in and not
  // the default 1470.
  EXPECT_EQ(build_timeline_plan({}, 1.0, 25).total_samples, 25 * 1764);
}

TEST(TimelinePlanner, RejectsBadArgumentsInOrder) {
  const double nan = std::nan("");
  struct Case {
    double duration;
    std::int64_t fps, rate, guard, borrow;
    const char* message;
  };
  // Each row repairs one argument more than the rows before it and leaves later ones bad, so the
  // message shows which check runs first. At 24 fps a frame would be 1837.5 samples, which the
  // divisibility rule excludes.
  const Case cases[] = {
      {nan, 0, 0, -1, -1, "fps must be a positive integer"},
      {nan, 30, 0, -1, -1, "sample_rate must be a positive integer"},
      {nan, 24, 44100, -1, -1,
       "sample_rate must be divisible by fps so every frame has an exact integer sample boundary"},
      {nan, 30, 44100, -1, -1, "guard_frames must be a non-negative integer"},
      {nan, 30, 44100, 2, -1, "max_leading_borrow_ms must be a non-negative integer"},
      {nan, 30, 44100, 2, 500, "video_duration must be a finite non-negative real number"},
      {-1.0, 30, 44100, 2, 500, "video_duration must be a finite non-negative real number"},
      {INFINITY, 30, 44100, 2, 500, "video_duration must be a finite non-negative real number"},
      {0.0, 30, 44100, 2, 500, "video_duration must be greater than zero"},
  };
  // The cue ends before it starts and is passed in each case, which shows that cue errors come
  // after argument errors.
  const std::vector<TimelineCueInput> bad_cues = {{0, 2.0, 1.0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] {
                build_timeline_plan(bad_cues, c.duration, c.fps, c.rate, c.guard, c.borrow);
              }),
              c.message);
  }
  EXPECT_EQ(error_of([&] { build_timeline_plan(bad_cues, 10.0); }),
            "cue 0 source_end must be greater than source_start");
}

TEST(TimelinePlanner, RefusesClocksBeyond64Bits) {
  // The borrow case needs 44100 fps: at 30 fps the conversion divides by more than it multiplies,
  // and the cap would fit. The 3e16 frames of the long video need about 4.4e19 samples, beyond the
  // limit of about 9.2e18.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { build_timeline_plan({}, 1e300); },
       "video_duration is too large for a 64-bit frame clock"},
      {[] { build_timeline_plan({}, 1.0, 44100, 44100, 2, kMax); },
       "max_leading_borrow_ms is too large for a 64-bit frame clock"},
      // 3e16 frames fit, but not their samples.
      {[] { build_timeline_plan({}, 1e15); },
       "timeline does not fit on a 64-bit frame and sample clock"},
      {[] { build_timeline_plan({{0, 1.0, 2.0, kMax}}, 10.0); },
       "timeline does not fit on a 64-bit frame and sample clock"},
      {[] {
         // At 30 Hz and 30 fps one sample is one frame. Either speech alone fits in 64 bits, and
         // only their accumulated stretch passes the limit, so the running total has to be guarded
         // as well as each cue.
         build_timeline_plan({{0, 1.0, 2.0, kMax / 2 + 1000}, {1, 3.0, 4.0, kMax / 2 + 1000}},
                             10.0, 30, 30);
       },
       "timeline does not fit on a 64-bit frame and sample clock"},
      {[] { plan_micro_speedups({}, 1e300); },
       "video_duration is too large for a 64-bit frame clock"},
  };
  for (const auto& [f, message] : cases) {
    try {
      f();
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // Large but representable: the guard and the cap only bound, never add.
  TimelinePlan plan =
      build_timeline_plan(kExampleCues, 10.0, 30, 44100, kMax, kMax / 1000);
  // With the cap out of the way, cue 0 borrows all 30 missing frames from the source before it and
  // starts at output frame 0, so nothing stretches. The huge guard does not hold it back because
  // no earlier speech exists.
  EXPECT_EQ(plan.total_frames, 300);
  EXPECT_EQ(plan.cues[0].leading_borrow_frames, 30);
  plan = build_timeline_plan({{0, 1.0, 2.0, 1000000000000}}, 10.0, 30, 30);
  // The cue has 30 frames of its own, 240 after it and 15 borrowed, which is 285. The stretch is
  // 1000000000000 - 285, and adding the 300 source frames gives this total.
  EXPECT_EQ(plan.total_frames, 1000000000015);
}

// ---------------------------------------------------------------------------
// Property test over random cue sets

struct RandomTask {
  std::vector<TimelineCueInput> cues;
  // Kept in seconds, while the generator works in whole milliseconds.
  double duration;
  std::int64_t fps, rate, guard, borrow_ms;
};

RandomTask random_task(std::mt19937_64& rng) {
  // Each pair divides evenly, into 1470, 1764, 2000 and 800 samples per frame, as the planner
  // demands.
  static const std::pair<std::int64_t, std::int64_t> clocks[] = {
      {30, 44100}, {25, 44100}, {24, 48000}, {60, 48000}};
  RandomTask t;
  auto [fps, rate] = clocks[rng() % std::size(clocks)];
  t.fps = fps;
  t.rate = rate;
  t.guard = static_cast<std::int64_t>(rng() % 5);
  t.borrow_ms = static_cast<std::int64_t>(rng() % 1200);
  const int duration_ms = 1000 + static_cast<int>(rng() % 60000);
  t.duration = duration_ms / 1000.0;
  const int n = static_cast<int>(rng() % 14);
  std::vector<int> bounds;
  // Drawing points and pairing them after sorting gives cues that cannot overlap, with no retries.
  // Removing duplicates makes each start strictly less than its end.
  for (int i = 0; i < 2 * n; ++i) bounds.push_back(static_cast<int>(rng() % duration_ms));
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // Starts between -50 and 49 so that negative indices occur too. The step of 1 to 3 keeps indices
  // unique but uneven, which would expose code that mixes up an index with a position.
  std::int64_t index = static_cast<std::int64_t>(rng() % 100) - 50;
  const std::int64_t spf = rate / fps;
  // Takes the bounds two at a time; if removing duplicates left an odd number, the last one is
  // dropped.
  for (std::size_t i = 0; i + 1 < bounds.size(); i += 2) {
    const std::int64_t frames = static_cast<std::int64_t>(rng() % 200);
    // The final factor is 0 or 1, so some speeches end exactly on a frame boundary and others
    // usually need a partial frame that must be rounded up.
    const std::int64_t samples = frames * spf + static_cast<std::int64_t>(rng() % spf) *
                                                    static_cast<std::int64_t>(rng() % 2);
    t.cues.push_back({index, bounds[i] / 1000.0, bounds[i + 1] / 1000.0, samples,
                      "cue " + std::to_string(index)});
    index += 1 + static_cast<std::int64_t>(rng() % 3);
  }
  return t;
}

TimelinePlan plan_of(const RandomTask& t, std::int64_t guard, std::int64_t borrow_ms,
                     const std::vector<TimelineCueInput>& cues) {
  return build_timeline_plan(cues, t.duration, t.fps, t.rate, guard, borrow_ms);
}

TEST(TimelinePlanner, PropertiesHoldOverRandomCueSets) {
  // A fixed seed makes a failing round repeatable with the same library; the round number is in
  // the trace.
  std::mt19937_64 rng(7);
  int planned_cues = 0;
  for (int round = 0; round < 3000; ++round) {
    RandomTask t = random_task(rng);
    SCOPED_TRACE(round);
    TimelinePlan plan;
    try {
      plan = plan_of(t, t.guard, t.borrow_ms, t.cues);
    } catch (const std::invalid_argument& e) {
      // Cues a few milliseconds long at the video end can round past it.
      ASSERT_NE(std::string(e.what()).find("cannot be assigned"), std::string::npos) << e.what();
      // The only accepted refusal is a cue with no frame left at the end. The assertion above
      // turns another message into a failure, so the skip cannot hide it.
      continue;
    }
    planned_cues += static_cast<int>(plan.cues.size());
    const std::int64_t spf = t.rate / t.fps;

    std::int64_t targets = 0, stretch = 0;
    for (const TimelineChunk& c : plan.chunks) targets += c.target_frames();
    for (const PlannedCue& c : plan.cues) stretch += c.stretch_frames;
    // Three independent sums must meet: chunk lengths, source frames plus stretch, and samples
    // divided by samples per frame.
    ASSERT_EQ(plan.total_frames, targets);
    ASSERT_EQ(plan.total_frames, plan.source_total_frames + stretch);
    ASSERT_EQ(plan.total_samples, plan.total_frames * spf);
    for (std::size_t i = 0; i < plan.cues.size(); ++i) {
      const PlannedCue& c = plan.cues[i];
      ASSERT_LE(c.audio_end_frame, plan.total_frames);
      ASSERT_LE(c.audio_end_sample, plan.total_samples);
      ASSERT_GE(c.audio_start_sample, 0);
      if (i > 0) {
        // Compared in samples because speech can end inside a frame. Equality is allowed, so
        // back-to-back speech passes.
        ASSERT_GE(c.audio_start_sample, plan.cues[i - 1].audio_end_sample);
      }
    }

    std::vector<TimelineCueInput> shuffled = t.cues;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // The planner sorts its input, so the order in which the caller lists cues must not affect a
    // single field.
    ASSERT_EQ(plan_of(t, t.guard, t.borrow_ms, shuffled), plan);

    const std::int64_t more_borrow = t.borrow_ms + 1 + static_cast<std::int64_t>(rng() % 800);
    // A larger cap can only replace stretch with an earlier start, so the output may shrink or
    // stay but not grow. The calls from here on need no handler, since the cue times are those
    // already accepted.
    ASSERT_LE(plan_of(t, t.guard, more_borrow, t.cues).total_frames, plan.total_frames);
    const std::int64_t more_guard = t.guard + 1 + static_cast<std::int64_t>(rng() % 5);
    // A wider guard leaves less room to borrow, which can only turn into more stretch.
    ASSERT_GE(plan_of(t, more_guard, t.borrow_ms, t.cues).total_frames, plan.total_frames);
    if (!t.cues.empty()) {
      std::vector<TimelineCueInput> longer = t.cues;
      TimelineCueInput& c = longer[rng() % longer.size()];
      // One extra sample is the smallest change and may still cross into a new frame. The output
      // may then grow but must not get shorter.
      c = c.with_audio_samples(c.audio_samples + 1 + static_cast<std::int64_t>(rng() % 20000));
      ASSERT_GE(plan_of(t, t.guard, t.borrow_ms, longer).total_frames, plan.total_frames);
    }
  }
  // Keeps the test from passing on nothing: skipped rounds and rounds without cues add no count
  // here.
  EXPECT_GT(planned_cues, 10000);
}

// ---------------------------------------------------------------------------
// Micro speed-ups

TEST(TimelineSpeedups, WorkedExample) {
  auto factors = plan_micro_speedups(kExampleCues, 10.0);
  // Cue 0 has 75 frames of speech for 30 + 15 + 15 = 60 frames of room. The factor 1.25 is capped
  // at 1.1, which still saves about 6.8 frames. Cue 1 fits and is absent from the map, not listed
  // with a factor of 1.0.
  EXPECT_EQ(factors, (std::map<std::int64_t, double>{{0, 1.1}}));
}

TEST(TimelineSpeedups, OneFrameRuleOnComputedDoubles) {
  // At 10 fps (exact decimal seconds, a 5-frame leading cap) a lone cue
  // ending with the video has room = its frames + 5 when it starts at frame
  // 10, or just its frames when it starts at frame 0.
  struct Case {
    std::int64_t speech_frames, room_frames;
    std::optional<double> factor;
  };
  // The factor is speech / room up to the cap, and it is kept when speech - speech / factor
  // reaches 1. For 12 in 11 that is 12 / 11 with a saving of 1. The rows for 48 and 31 fix the
  // comparison on plain doubles with no tolerance: rounding puts one saving just under 1 and the
  // other just over.
  const Case cases[] = {
      {60, 60, std::nullopt},  // fits exactly
      {10, 9, std::nullopt},   // capped at 1.1, saves 0.91 frame
      {2, 1, std::nullopt},
      {11, 10, 1.1},
      {12, 11, 1.0909090909090908},
      {48, 47, std::nullopt},  // computed saving 0.9999999999999929
      {31, 30, 1.0333333333333334},  // computed saving 1.0000000000000036
      {75, 60, 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.speech_frames << " in " << c.room_frames);
    // Rooms above 5 include the full leading cap, 500 ms at 10 fps, so the cue itself gets five
    // frames less. A room of 60 means a start at frame 10, 55 own frames and a duration of 6.5 s.
    // Smaller rooms start at frame 0, where there is nothing to borrow.
    const bool lead = c.room_frames > 5;
    const std::int64_t start = lead ? 10 : 0;
    const std::int64_t own = lead ? c.room_frames - 5 : c.room_frames;
    const double duration = static_cast<double>(start + own) / 10.0;
    std::vector<TimelineCueInput> cues = {
        {9, static_cast<double>(start) / 10.0, duration, c.speech_frames * 4410 - 100}};
    auto factors = plan_micro_speedups(cues, duration, 10, 44100);
    if (c.factor) {
      ASSERT_EQ(factors.size(), 1u);
      EXPECT_EQ(factors.at(9), *c.factor);
    } else {
      EXPECT_TRUE(factors.empty());
    }
  }
}

TEST(TimelineSpeedups, CapLeadingRoomAndArguments) {
  // A cap of 1.0 is legal and means no speed-up, even for a cue that overruns its room.
  EXPECT_TRUE(plan_micro_speedups(kExampleCues, 10.0, 30, 44100, 1.0).empty());
  // Touching cues: the second has no leading room, so it needs a factor.
  std::vector<TimelineCueInput> touching = {{0, 1.0, 2.0, 0}, {1, 2.0, 3.0, 60 * 1470},
                                           {2, 3.5, 4.0, 0}};
  // Cue 1 has 60 frames of speech for 30 of its own and a 15-frame gap after it. With 15 leading
  // frames it would fit exactly and need no factor, so a result here proves that the touching cue
  // gets none. 60 / 45 is about 1.33 and is capped.
  EXPECT_EQ(plan_micro_speedups(touching, 10.0), (std::map<std::int64_t, double>{{1, 1.1}}));

  const double nan = std::nan("");
  struct Case {
    std::int64_t fps, rate, borrow;
    double cap, duration;
    const char* message;
  };
  // As in the planner, later arguments stay bad while earlier ones are repaired. The speed cap is
  // checked before the duration, and the divisibility message is shorter than the planner's.
  const Case cases[] = {
      {0, 0, -1, nan, nan, "fps must be a positive integer"},
      {30, -1, -1, nan, nan, "sample_rate must be a positive integer"},
      {24, 44100, -1, nan, nan, "sample_rate must be divisible by fps"},
      {30, 44100, -1, nan, nan, "max_leading_borrow_ms must be a non-negative integer"},
      {30, 44100, 500, nan, nan, "max_speedup must be a finite value not below 1.0"},
      {30, 44100, 500, INFINITY, nan, "max_speedup must be a finite value not below 1.0"},
      {30, 44100, 500, 0.99, nan, "max_speedup must be a finite value not below 1.0"},
      {30, 44100, 500, 1.1, nan, "video_duration must be a finite non-negative real number"},
      {30, 44100, 500, 1.1, 0.0, "video_duration must be greater than zero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { plan_micro_speedups({}, c.duration, c.fps, c.rate, c.cap, c.borrow); }),
              c.message);
  }
  EXPECT_EQ(error_of([&] { plan_micro_speedups({{1, 1.0, 2.0, 0}, {1, 3.0, 4.0, 0}}, 10.0); }),
            "duplicate cue index: 1");

  // One sample per frame and no effective cap: the factor is the correctly
  // rounded quotient of 6251833140979569119 frames by 300 frames of room.
  EXPECT_EQ(plan_micro_speedups({{3, 0.0, 1.0, 6251833140979569119}}, 10.0, 30, 30, 1e300),
            (std::map<std::int64_t, double>{{3, 2.083944380326523e+16}}));
}

// ---------------------------------------------------------------------------
// Self-check: one broken plan per rule, and the first failing rule wins.

TimelinePlan example_plan() { return build_timeline_plan(kExampleCues, 10.0); }

// Two cues whose speech fits inside their own pictures.
TimelinePlan fitting_plan() {
  // Ten frames of speech in 30 frames of pictures leave borrow and stretch at 0, so source
  // positions can be edited without first upsetting the borrowing rules.
  return build_timeline_plan({{0, 1.0, 2.0, 10 * 1470}, {1, 3.0, 4.0, 10 * 1470}}, 10.0);
}

// Makes cue 1 of the example borrow `borrow` frames of real gap, with the
// source ending at the cue so its trailing gap is 0.
void borrowing_second_cue(TimelinePlan& p, std::int64_t borrow) {
  // Chunks and total frames no longer match after this. That does no harm, because the cue rules
  // these edits aim at come earlier in the self-check.
  p.source_total_frames = 90;
  PlannedCue& c = p.cues[1];
  // The speech is exactly the 15 own frames plus the borrow, so zero stretch agrees with the
  // borrowing policy and that rule does not fire first.
  c.audio_samples = (15 + borrow) * 1470;
  c.leading_borrow_frames = borrow;
  c.stretch_frames = 0;
  // Cue 0 of the example speaks until frame 90, so a positive borrow moves this start into its
  // speech.
  c.audio_start_frame = 90 - borrow;
  c.audio_end_frame = 105;
  c.audio_start_sample = c.audio_start_frame * 1470;
  c.audio_end_sample = c.audio_start_sample + c.audio_samples;
}

struct BrokenPlan {
  const char* message;
  std::function<void(TimelinePlan&)> breaks;
  // Rows that give no base start from the worked example, which has both a borrow and a stretch to
  // break.
  std::function<TimelinePlan()> base = example_plan;
};

TEST(TimelineSelfCheck, EachRuleHasItsMessage) {
  // The self-check stops at the first relation that fails, so an edit must keep the earlier ones
  // true. This is why some rows change several fields to break a single rule.
  const BrokenPlan cases[] = {
      {"fps must be positive", [](TimelinePlan& p) { p.fps = 0; }},
      {"sample_rate must be positive", [](TimelinePlan& p) { p.sample_rate = -44100; }},
      {"non-integral samples per frame", [](TimelinePlan& p) { p.sample_rate = 44101; }},
      {"source timeline must not be empty", [](TimelinePlan& p) { p.source_total_frames = 0; }},
      {"output shortened source", [](TimelinePlan& p) { p.total_frames = 299; }},
      {"total sample clock disagrees with total frame clock",
       [](TimelinePlan& p) { p.total_samples += 1; }},
      {"duplicate planned cue 0", [](TimelinePlan& p) { p.cues[1].index = 0; }},
      {"overlapping source cues",
       [](TimelinePlan& p) {
         // The earlier cue's negative trailing gap must be taken up as stretch.
         p.cues[0].stretch_frames = 1;
         p.cues[0].visual_end_frame += 1;
         p.cues[1].source_start_frame = 59;
       },
       fitting_plan},
      {"empty source cue", [](TimelinePlan& p) { p.cues[1].source_end_frame = 75; }},
      {"cue past source end", [](TimelinePlan& p) { p.cues[1].source_end_frame = 301; }},
      {"cue source seconds disagree with frame boundaries",
       [](TimelinePlan& p) { p.cues[0].source_start = std::nextafter(1.0, 2.0); }},
      {"negative stretch", [](TimelinePlan& p) { p.cues[0].stretch_frames = -1; }},
      {"negative leading borrow", [](TimelinePlan& p) { p.cues[0].leading_borrow_frames = -1; }},
      {"leading borrow exceeds configured cap",
       [](TimelinePlan& p) { p.max_leading_borrow_frames = 14; }},
      {"cue visual start is off the accumulated output clock",
       [](TimelinePlan& p) { p.cues[0].visual_start_frame = 31; }},
      {"cue visual target does not equal source plus stretch",
       [](TimelinePlan& p) { p.cues[0].visual_end_frame = 76; }},
      {"cue audio start disagrees with leading borrow",
       [](TimelinePlan& p) { p.cues[0].audio_start_frame = 16; }},
      {"cue audio frame span is wrong", [](TimelinePlan& p) { p.cues[0].audio_end_frame = 91; }},
      {"cue audio sample start is not on its frame boundary",
       [](TimelinePlan& p) { p.cues[0].audio_start_sample += 1; }},
      {"cue exact audio sample length was not preserved",
       [](TimelinePlan& p) { p.cues[0].audio_end_sample += 1; }},
      {"cue audio starts before output",
       [](TimelinePlan& p) {
         PlannedCue& c = p.cues[0];
         // The cap rises with the borrow so that the cap rule passes. Start 30 - 40 = -10, end -10
         // + 75 = 65 and sample -10 x 1470 = -14700 all agree, leaving only the negative start to
         // object to.
         p.max_leading_borrow_frames = 40;
         c.leading_borrow_frames = 40;
         c.audio_start_frame = -10;
         c.audio_end_frame = 65;
         c.audio_start_sample = -14700;
         c.audio_end_sample = -14700 + c.audio_samples;
       }},
      {"cue stretch does not follow trailing/leading borrowing policy",
       [](TimelinePlan& p) {
         PlannedCue& c = p.cues[0];
         // The cue needs 30 frames beyond its own and the gap after it. Borrowing 10 calls for a
         // stretch of 20, but the plan still says 15, while the audio positions are moved to fit
         // the new borrow.
         c.leading_borrow_frames = 10;
         c.audio_start_frame = 20;
         c.audio_end_frame = 95;
         c.audio_start_sample = 20 * 1470;
         c.audio_end_sample = 20 * 1470 + c.audio_samples;
       }},
      {"leading borrow crosses the real source gap",
       [](TimelinePlan& p) {
         // The source gap between the cues is 60 to 75, which is 15 frames. A borrow of 16 is one
         // too many, and the cap must allow it for the gap rule to be reached.
         p.max_leading_borrow_frames = 16;
         borrowing_second_cue(p, 16);
       }},
      {"borrowed leading audio violates the inter-cue guard",
       [](TimelinePlan& p) { borrowing_second_cue(p, 5); }},
      {"planned cue audio overlaps previous cue audio",
       [](TimelinePlan& p) {
         // With the usual guard of 2 the guard rule would fire first. At -10 the start at frame 85
         // satisfies it, since 90 - 10 is 80, and the plain overlap with speech ending at 90 is
         // what remains.
         p.guard_frames = -10;
         borrowing_second_cue(p, 5);
       }},
      {"total frames disagree with accumulated stretch",
       [](TimelinePlan& p) {
         p.total_frames = 316;
         // Moves with total_frames, or the earlier sample clock rule would be the one to fail.
         p.total_samples = 316 * 1470;
       }},
      {"invalid chunk kind '7'",
       [](TimelinePlan& p) { p.chunks[2].kind = static_cast<ChunkKind>(7); }},
      {"source chunks are not contiguous",
       [](TimelinePlan& p) { p.chunks[0].source_start_frame = 1; }},
      {"output chunks are not contiguous",
       [](TimelinePlan& p) { p.chunks[0].output_start_frame = 1; }},
      {"empty source chunk", [](TimelinePlan& p) { p.chunks[0].source_end_frame = 0; }},
      {"empty output chunk", [](TimelinePlan& p) { p.chunks[0].output_end_frame = 0; }},
      {"chunk seconds disagree with source frames",
       [](TimelinePlan& p) { p.chunks[0].source_end = std::nextafter(1.0, 2.0); }},
      {"cue chunk has no cue index", [](TimelinePlan& p) { p.chunks[1].cue_index.reset(); }},
      {"duplicate cue chunk", [](TimelinePlan& p) { p.chunks[3].cue_index = 0; }},
      {"cue chunk target does not equal source plus stretch",
       [](TimelinePlan& p) { p.chunks[1].stretch_frames = 14; }},
      {"non-cue chunk carries cue index", [](TimelinePlan& p) { p.chunks[0].cue_index = 5; }},
      {"gap/tail chunk was stretched", [](TimelinePlan& p) { p.chunks[4].stretch_frames = 1; }},
      {"gap/tail changed duration", [](TimelinePlan& p) { p.chunks[0].output_end_frame = 31; }},
      {"chunks do not cover source video", [](TimelinePlan& p) { p.chunks.pop_back(); }},
      {"chunks do not cover output video",
       [](TimelinePlan& p) {
         // Cue chunk and tail are lengthened and shifted together, so each chunk is sound and the
         // tiling has no hole. Only the final 316 against 315 total frames is wrong.
         p.chunks[3].output_end_frame = 106;
         p.chunks[3].stretch_frames = 1;
         p.chunks[4].output_start_frame = 106;
         p.chunks[4].output_end_frame = 316;
       }},
      {"not every cue has one video chunk",
       [](TimelinePlan& p) {
         // The chunk has 15 source and 15 output frames, so it is a valid gap and the tiling still
         // holds. Only the number of cue chunks falls short of the number of cues.
         p.chunks[3].kind = ChunkKind::gap;
         p.chunks[3].cue_index.reset();
       }},
      {"missing cue chunk 1", [](TimelinePlan& p) { p.chunks[3].cue_index = 7; }},
      {"cue chunk 0 disagrees with planned cue",
       [](TimelinePlan& p) {
         // Swapping both indices keeps the count right and finds a chunk for each cue, so the
         // fields themselves have to be compared.
         p.chunks[1].cue_index = 1;
         p.chunks[3].cue_index = 0;
       }},
  };
  // The unbroken plans must pass, or a failure below could not be put down to the edit.
  ASSERT_NO_THROW(detail::validate_plan(example_plan()));
  ASSERT_NO_THROW(detail::validate_plan(fitting_plan()));
  for (const BrokenPlan& c : cases) {
    SCOPED_TRACE(c.message);
    // Built afresh for each row, so one edit cannot leak into the next.
    TimelinePlan plan = c.base();
    c.breaks(plan);
    try {
      detail::validate_plan(plan);
      ADD_FAILURE() << "plan passed";
    } catch (const TimelineInvariantError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(TimelineSelfCheck, AcceptsCuelessTilingAndRejectsWrappedArithmetic) {
  TimelinePlan plan;
  plan.fps = 30;
  plan.sample_rate = 44100;
  plan.source_total_frames = 300;
  plan.total_frames = 300;
  plan.total_samples = 300 * 1470;
  // A gap followed by a tail with no cue between them is valid tiling. The seconds at the joint
  // use the same quotient 100 / 30.0 on both sides because they are compared exactly with frame /
  // fps.
  plan.chunks = {{ChunkKind::gap, 0.0, 100 / 30.0, 0, 100, 0, 100, std::nullopt},
                 {ChunkKind::tail, 100 / 30.0, 10.0, 100, 300, 100, 300, std::nullopt}};
  EXPECT_NO_THROW(detail::validate_plan(plan));

  // total_frames x 1470 wraps to exactly total_samples in 64 bits.
  plan.total_frames = kMax / 1470 + 1 + 300;
  // The product is formed in unsigned arithmetic because a signed overflow would be undefined. It
  // passes 2^63 by less than 442470, so the stored total is negative, and a check that multiplied
  // with wrapping would find it equal.
  plan.total_samples = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(plan.total_frames) * 1470u);
  EXPECT_EQ(error_of([&] { detail::validate_plan(plan); }),
            "total sample clock disagrees with total frame clock");
}

}  // namespace
}  // namespace qvn::timeline
