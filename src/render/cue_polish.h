// Smoothing one dubbed cue before it is mixed: padded silence trimmed to a
// 20 ms margin, 15 ms fades against clicks, then the dubbing gain. All in
// 32-bit float, so every caller (and a mixer that recomputes a cue block by
// block) gets the same samples.
#pragma once

#include <cstddef>
#include <vector>

#include "render/sound_file.h"

namespace qvn::render {

// What polishing does to one cue: which input frames stay, how long the
// fades are, and the gain.
struct PolishPlan {
  std::size_t begin = 0;  // first kept input frame
  std::size_t end = 0;    // one past the last kept input frame
  std::size_t fade = 0;   // frames faded at each end
  float gain = 1.0f;
  std::vector<float> ramp;  // the fade-in gains, 0.0 .. 1.0
  std::size_t frames() const { return end - begin; }
};

// Builds a plan from the cue's frames, handed over in order in one or more
// pieces, twice: first every piece to peak(), then every piece again to
// speech(). A buffer without channels is refused (std::invalid_argument).
class PolishPlanner {
 public:
  PolishPlanner(int sample_rate, double tts_volume);
  void peak(const float* interleaved, std::size_t frames, std::size_t channels);
  void speech(const float* interleaved, std::size_t frames, std::size_t channels);
  // Both passes at once for a cue held whole in memory.
  void whole(const float* interleaved, std::size_t frames, std::size_t channels);
  PolishPlan plan() const;

 private:
  int sample_rate_;
  float gain_;
  float peak_ = 0.0f;
  float threshold_ = 0.0f;
  bool threshold_set_ = false;
  std::size_t peak_frames_ = 0;
  std::size_t seen_ = 0;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  bool found_ = false;
};

// Polishes, in place, `count` kept frames that start at kept frame `first`
// (frames counted from plan.begin).
void apply_polish(const PolishPlan& plan, std::size_t first, float* interleaved, std::size_t count,
                  std::size_t channels);

// The whole operation on one buffer. The fades land on the kept frames of
// y itself; the result is a new buffer (y itself when it has no frames).
SampleBuffer _polish_tts_segment(SampleBuffer& y, int sr, double tts_volume);

}  // namespace qvn::render
