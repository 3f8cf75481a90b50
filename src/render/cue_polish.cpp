/*
 * Works out which frames of a cue to keep and how to fade them, then applies that to samples.
 * PolishPlanner first gathers the peak, derives a speech threshold from it and notes the first and
 * last frame above it; plan() turns these into a frame range and a ramp. apply_polish needs only
 * the plan and a position, so blocks can be handled separately. _polish_tts_segment runs both
 * steps on one buffer.
 */
#include "render/cue_polish.h"

#include "render/float_kernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qvn::render {

namespace {

// Without this check envelope would read a sample that is not there and whole would divide by
// zero.
void require_channels(std::size_t channels) {
  if (channels == 0) throw std::invalid_argument("cue audio has no channel axis");
}

float envelope(const float* frame, std::size_t channels) {
  float e = std::fabs(frame[0]);
  for (std::size_t c = 1; c < channels; ++c) e = std::max(e, std::fabs(frame[c]));
  return e;
}

}  // namespace

PolishPlanner::PolishPlanner(int sample_rate, double tts_volume)
    : sample_rate_(sample_rate), gain_(static_cast<float>(tts_volume)) {}

void PolishPlanner::peak(const float* interleaved, std::size_t frames, std::size_t channels) {
  require_channels(channels);
  for (std::size_t i = 0; i < frames; ++i) peak_ = std::max(peak_, envelope(interleaved + i * channels, channels));
  peak_frames_ += frames;
}

void PolishPlanner::whole(const float* interleaved, std::size_t frames, std::size_t channels) {
  require_channels(channels);
  // A frame is speech when any of its channels is: the envelope is their
  // largest magnitude.
  const std::size_t n = frames * channels;
  peak_ = std::max(peak_, max_abs(interleaved, n));
  peak_frames_ += frames;
  threshold_ = std::max(0.02f * peak_, 0.004f);
  threshold_set_ = true;
  if (peak_ > 0.0f) {
    std::size_t first = first_above(interleaved, n, threshold_);
    if (first < n) {
      found_ = true;
      // Sample indexes become frame indexes by division: stereo sample 7 belongs to frame 3.
      first_ = seen_ + first / channels;
      last_ = seen_ + last_above(interleaved, n, threshold_) / channels;
    }
  }
  seen_ += frames;
}

void PolishPlanner::speech(const float* interleaved, std::size_t frames, std::size_t channels) {
  require_channels(channels);
  // The threshold is fixed by the first piece, so every peak() call must come before it.
  if (!threshold_set_) {
    // The comparison stays in 32-bit float: 2 % of the peak, floor 0.004.
    threshold_ = std::max(0.02f * peak_, 0.004f);
    threshold_set_ = true;
  }
  if (peak_ > 0.0f) {
    for (std::size_t i = 0; i < frames; ++i) {
      if (envelope(interleaved + i * channels, channels) > threshold_) {
        if (!found_) first_ = seen_ + i;
        found_ = true;
        last_ = seen_ + i;
      }
    }
  }
  // Counting earlier pieces keeps first_ and last_ relative to the whole cue.
  seen_ += frames;
}

PolishPlan PolishPlanner::plan() const {
  PolishPlan p;
  p.gain = gain_;
  std::size_t n = std::max(seen_, peak_frames_);
  p.end = n;
  if (found_) {
    auto margin = static_cast<std::size_t>(0.02 * sample_rate_);
    // The comparison keeps the unsigned subtraction from wrapping when speech starts within the
    // margin.
    p.begin = first_ > margin ? first_ - margin : 0;
    // last_ is itself a speech frame, hence the + 1 for an end that lies one past the range.
    p.end = std::min(last_ + margin + 1, n);
  }
  // At 44100 Hz this is 661 frames; half the kept length is the cap, so the two fades never
  // overlap.
  p.fade = std::min(static_cast<std::size_t>(0.015 * sample_rate_), p.frames() / 2);
  p.ramp.resize(p.fade);
  for (std::size_t k = 0; k < p.fade; ++k) {
    // A ramp of one step would divide zero by zero. Longer ramps reach exactly 1.0 at their last
    // step.
    p.ramp[k] = p.fade == 1 ? 0.0f : static_cast<float>(static_cast<double>(k) / static_cast<double>(p.fade - 1));
  }
  return p;
}

void apply_polish(const PolishPlan& plan, std::size_t first, float* interleaved, std::size_t count,
                  std::size_t channels) {
  const std::size_t m = plan.frames();
  const std::size_t f = plan.fade;
  const float gain = plan.gain;
  // The ramp is applied first and rounded, then the gain.
  auto faded = [&](std::size_t t, float r) {
    float* frame = interleaved + t * channels;
    for (std::size_t c = 0; c < channels; ++c) frame[c] = (frame[c] * r) * gain;
  };
  const std::size_t end = first + count;
  std::size_t k = first;
  for (; k < end && k < f; ++k) faded(k - first, plan.ramp[k]);
  // The fade is at most half of m, so m - f cannot wrap. With m = 2000 and f = 661 the plain part
  // is 661 to 1338, and a block may start in any of the three parts.
  const std::size_t plain_end = std::min(end, m - f);
  if (k < plain_end) {
    scale_in_place(interleaved + (k - first) * channels, (plain_end - k) * channels, gain);
    k = plain_end;
  }
  // The ramp is read backwards, ending on ramp[0] at the last kept frame.
  for (; k < end; ++k) faded(k - first, plan.ramp[m - 1 - k]);
}

SampleBuffer _polish_tts_segment(SampleBuffer& y, int sr, double tts_volume) {
  // Comes before the channel check, so an empty buffer is returned even when it has no channels.
  if (y.samples.empty()) return y;
  require_channels(y.channels);
  const std::size_t n = y.frames();
  PolishPlanner planner(sr, tts_volume);
  planner.whole(y.samples.data(), n, y.channels);
  PolishPlan plan = planner.plan();
  float* kept = y.samples.data() + plan.begin * y.channels;
  // Fades on the caller's buffer, gain into the result.
  PolishPlan fades_only = plan;
  // A gain of 1.0 changes nothing, so scaling the copy later rounds just as apply_polish does with
  // the real gain.
  fades_only.gain = 1.0f;
  apply_polish(fades_only, 0, kept, plan.frames(), y.channels);
  SampleBuffer out;
  out.channels = y.channels;
  out.samples.assign(kept, kept + plan.frames() * y.channels);
  scale_in_place(out.samples.data(), out.samples.size(), plan.gain);
  return out;
}

}  // namespace qvn::render
