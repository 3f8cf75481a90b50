/*
 * Checks trimming, fades, gain and refused buffers through _polish_tts_segment, then shows that
 * planning in pieces and polishing in blocks gives identical samples. The inputs are synthetic
 * stereo buffers built by stereo and its two shorthands, with levels chosen around the speech
 * threshold. Values are compared exactly, since the order of the float operations is part of what
 * is tested.
 */
#include "render/cue_polish.h"

#include <gtest/gtest.h>

#include <functional>

namespace qvn::render {
namespace {

// Stereo buffer of n frames; level(i) gives (left, right).
SampleBuffer stereo(std::size_t n, const std::function<std::pair<float, float>(std::size_t)>& level) {
  SampleBuffer b;
  b.channels = 2;
  b.samples.resize(2 * n);
  // The pair from level is assigned straight into the frame's left and right sample.
  for (std::size_t i = 0; i < n; ++i) std::tie(b.samples[2 * i], b.samples[2 * i + 1]) = level(i);
  return b;
}

SampleBuffer flat(std::size_t n, float v) {
  return stereo(n, [v](std::size_t) { return std::pair{v, v}; });
}

// Speech (0.5) in [from, to), `floor` elsewhere.
SampleBuffer speech_between(std::size_t n, std::size_t from, std::size_t to, float floor = 0.0f) {
  return stereo(n, [=](std::size_t i) {
    float v = i >= from && i < to ? 0.5f : floor;
    return std::pair{v, v};
  });
}

TEST(CuePolish, TrimsPaddedSilenceToTheMargin) {
  struct Case {
    const char* name;
    SampleBuffer input;
    std::size_t frames;  // expected length
    float first_left;    // expected frame 0 before any check of fades (0 when faded)
  };
  const std::size_t sr = 44100;
  // The margin is 0.02 * 44100 = 882 frames, so speech with enough silence around it grows by
  // 1764. Speech from frame 100 to 44099 starts the result at 0 and ends it at 44099 + 882 + 1 =
  // 44982, which is sr + 882. For a peak of 0.5 the threshold is 0.01, so a background of 0.008 is
  // trimmed and one of 0.012 keeps the whole cue.
  std::vector<Case> cases = {
      {"digital silence is kept whole", flat(1000, 0.0f), 1000, 0.0f},
      {"a cue below the floor is not trimmed", flat(5000, 0.003f), 5000, 0.0f},
      {"1 s silence, 2 s speech, 1 s silence keeps 882 frames each side", speech_between(4 * sr, sr, 3 * sr),
       2 * sr + 1764, 0.0f},
      {"speech within the first margin starts the result at frame 0", speech_between(2 * sr, 100, sr), sr + 882,
       0.0f},
      {"speech within the last margin runs to the last frame", speech_between(2 * sr, sr, 2 * sr - 100),
       sr + 882, 0.0f},
      // 0.003 is silence against the floor 0.004, not against 2 % of 0.1.
      {"peak 0.1: the floor 0.004 holds", stereo(4 * sr,
                                                 [&](std::size_t i) {
                                                   float v = i >= sr && i < 3 * sr ? 0.1f : 0.003f;
                                                   return std::pair{v, v};
                                                 }),
       2 * sr + 1764, 0.0f},
      {"peak 0.5: 0.008 is below 2 % of it", speech_between(4 * sr, sr, 3 * sr, 0.008f), 2 * sr + 1764, 0.0f},
      {"peak 0.5: 0.012 is above 2 % of it", speech_between(4 * sr, sr, 3 * sr, 0.012f), 4 * sr, 0.0f},
      {"speech in the right channel alone is found",
       stereo(4 * sr, [&](std::size_t i) { return std::pair{0.0f, i >= sr && i < 3 * sr ? 0.5f : 0.0f}; }),
       2 * sr + 1764, 0.0f},
  };
  for (Case& c : cases) {
    SampleBuffer out = _polish_tts_segment(c.input, 44100, 1.2);
    EXPECT_EQ(out.frames(), c.frames) << c.name;
    EXPECT_EQ(out.channels, 2u) << c.name;
    // size() - 1 would wrap around on an empty result.
    if (out.frames()) {
      EXPECT_EQ(out.samples[0], c.first_left) << c.name;
      EXPECT_EQ(out.samples[out.samples.size() - 1], 0.0f) << c.name << ": the last frame fades to silence";
    }
  }
}

TEST(CuePolish, FadesAndGainInFloat) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::vector<std::pair<std::size_t, float>> expect;  // frame, left value after gain
  };
  const float level = 0.5f;
  const float gained = level * 1.2f;  // 0.6 in float, not clipped
  // The fade is the smaller of 661 and half the length. One frame gives no fade, and two give a
  // fade of one frame whose only ramp value is 0. With 100 frames the ramp is k / 49, so frames 49
  // and 50 both get 1.0. With 2000 it is k / 660, and frame 1 is computed as ramp first, then
  // gain, to match the rounding.
  std::vector<Case> cases = {
      {"one frame is only scaled", 1, {{0, gained}}},
      {"two frames: the ramp is {0}", 2, {{0, 0.0f}, {1, 0.0f}}},
      {"100 frames: 50 fade frames each side", 100, {{0, 0.0f}, {49, gained}, {50, gained}, {99, 0.0f}}},
      {"2000 frames: 661 fade frames each side",
       2000,
       {{0, 0.0f}, {1, (level * static_cast<float>(1.0 / 660.0)) * 1.2f}, {660, gained}, {661, gained}, {1338, gained},
        {1339, gained}, {1999, 0.0f}}},
  };
  for (const Case& c : cases) {
    SampleBuffer in = flat(c.frames, level);
    SampleBuffer out = _polish_tts_segment(in, 44100, 1.2);
    ASSERT_EQ(out.frames(), c.frames) << c.name;
    for (auto [frame, value] : c.expect) {
      EXPECT_EQ(out.samples[2 * frame], value) << c.name << " frame " << frame;
      EXPECT_EQ(out.samples[2 * frame + 1], value) << c.name << " frame " << frame;
    }
  }
  // 2000 frames: 661..1338 are outside the fades; 660 and 1339 have the ramp's 1.0.
  SampleBuffer in = flat(2000, level);
  // With a gain of 1.0, a sample equals level only where the ramp is 1.0.
  SampleBuffer out = _polish_tts_segment(in, 44100, 1.0);
  for (std::size_t i = 0; i < 2000; ++i) {
    EXPECT_EQ(out.samples[2 * i] == level, i >= 660 && i <= 1339) << i;
  }
  // The fades landed on the caller's buffer too; the gain did not.
  EXPECT_EQ(in.samples[0], 0.0f);
  EXPECT_EQ(in.samples[2 * 1000], level);
}

TEST(CuePolish, EmptyAndMalformedBuffers) {
  SampleBuffer empty;
  empty.channels = 2;
  EXPECT_EQ(_polish_tts_segment(empty, 44100, 1.2).frames(), 0u);
  SampleBuffer no_axis;
  // channels is left unset, so the expected throw relies on its default being zero.
  no_axis.samples = {0.1f, 0.2f};
  EXPECT_THROW(_polish_tts_segment(no_axis, 44100, 1.2), std::invalid_argument);
}

// The mixer plans from pieces and polishes block by block: the same samples.
TEST(CuePolish, PiecewisePlanAndPolishEqualTheWholeBuffer) {
  const std::size_t sr = 44100;
  // The right channel is a third of the left with the sign turned, so the left one decides the
  // envelope. The quiet parts are 0.001 and not zero, which is still below the threshold of 0.01.
  SampleBuffer whole = stereo(3 * sr, [&](std::size_t i) {
    float v = i > sr / 2 && i < 2 * sr ? static_cast<float>((i % 97) / 97.0 - 0.5) : 0.001f;
    return std::pair{v, -v / 3};
  });
  // Polishing writes fades into its input, so it gets a copy and whole stays untouched for the
  // planner.
  SampleBuffer input = whole;
  SampleBuffer expected = _polish_tts_segment(input, 44100, 1.7);

  PolishPlanner planner(44100, 1.7);
  // The first three pieces hold only the quiet start, so speech is first found in a later piece
  // and its position depends on the frames counted before.
  const std::size_t pieces[] = {1, 1000, 4410, 50000, 77};
  for (auto pass : {0, 1}) {
    std::size_t at = 0, k = 0;
    while (at < whole.frames()) {
      std::size_t n = std::min(pieces[k++ % 5], whole.frames() - at);
      if (pass == 0) planner.peak(whole.samples.data() + 2 * at, n, 2);
      else planner.speech(whole.samples.data() + 2 * at, n, 2);
      at += n;
    }
  }
  PolishPlan plan = planner.plan();
  ASSERT_EQ(plan.frames(), expected.frames());
  std::vector<float> got(whole.samples.begin() + static_cast<std::ptrdiff_t>(2 * plan.begin),
                         whole.samples.begin() + static_cast<std::ptrdiff_t>(2 * plan.end));
  // Speech runs from frame 22051 to 88199, so 67913 frames are kept and the last block has 43. The
  // fade-out covers the final 661 frames and is therefore split across two blocks.
  for (std::size_t at = 0; at < plan.frames(); at += 1234) {
    apply_polish(plan, at, got.data() + 2 * at, std::min<std::size_t>(1234, plan.frames() - at), 2);
  }
  EXPECT_EQ(got, expected.samples);
}

}  // namespace
}  // namespace qvn::render
