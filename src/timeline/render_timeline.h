// The render timeline: immutable records whose positions are integers on an
// output frame clock and an audio sample clock, the planner that builds one
// self-validated plan from cues and measured speech lengths, and the micro
// speed-up planner that runs before it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::timeline {

// Source timing and the exact post-processed speech length of one cue.
struct TimelineCueInput {
  std::int64_t index = 0;
  double source_start = 0.0;  // seconds on the source timeline
  double source_end = 0.0;
  std::int64_t audio_samples = 0;  // PCM samples at the plan's sample rate
  std::string text = "";

  // A copy whose speech length was re-measured after re-timing.
  TimelineCueInput with_audio_samples(std::int64_t samples) const {
    TimelineCueInput copy = *this;
    copy.audio_samples = samples;
    return copy;
  }
  bool operator==(const TimelineCueInput&) const = default;
};

// One cue placed on the output clocks. Frame fields are authoritative; the
// seconds fields are frame / fps.
struct PlannedCue {
  std::int64_t index = 0;
  double source_start = 0.0;
  double source_end = 0.0;
  std::int64_t source_start_frame = 0;
  std::int64_t source_end_frame = 0;
  std::int64_t visual_start_frame = 0;
  std::int64_t visual_end_frame = 0;
  std::int64_t audio_start_frame = 0;
  std::int64_t audio_end_frame = 0;
  std::int64_t audio_start_sample = 0;
  std::int64_t audio_end_sample = 0;
  std::int64_t audio_samples = 0;
  std::int64_t leading_borrow_frames = 0;
  std::int64_t stretch_frames = 0;
  std::string text;

  std::int64_t source_frames() const { return source_end_frame - source_start_frame; }
  std::int64_t visual_frames() const { return visual_end_frame - visual_start_frame; }
  std::int64_t audio_frames() const { return audio_end_frame - audio_start_frame; }
  bool operator==(const PlannedCue&) const = default;
};

enum class ChunkKind { gap, cue, tail };

// "gap", "cue" or "tail"; any other value gives its number as text.
std::string to_string(ChunkKind kind);

// A contiguous stretch of source pictures and the output frames it becomes.
// Built with every field given; only stretch_frames has a default.
struct TimelineChunk {
  TimelineChunk(ChunkKind kind, double source_start, double source_end,
                std::int64_t source_start_frame, std::int64_t source_end_frame,
                std::int64_t output_start_frame, std::int64_t output_end_frame,
                std::optional<std::int64_t> cue_index, std::int64_t stretch_frames = 0)
      : kind(kind),
        source_start(source_start),
        source_end(source_end),
        source_start_frame(source_start_frame),
        source_end_frame(source_end_frame),
        output_start_frame(output_start_frame),
        output_end_frame(output_end_frame),
        cue_index(cue_index),
        stretch_frames(stretch_frames) {}

  ChunkKind kind;
  double source_start;
  double source_end;
  std::int64_t source_start_frame;
  std::int64_t source_end_frame;
  std::int64_t output_start_frame;
  std::int64_t output_end_frame;
  std::optional<std::int64_t> cue_index;  // set for cue chunks only
  std::int64_t stretch_frames;

  std::int64_t source_frames() const { return source_end_frame - source_start_frame; }
  std::int64_t target_frames() const { return output_end_frame - output_start_frame; }
  bool operator==(const TimelineChunk&) const = default;
};

// The complete, authoritative timeline of one render task.
struct TimelinePlan {
  std::int64_t fps = 0;
  std::int64_t sample_rate = 0;
  double video_duration = 0.0;  // source_total_frames / fps
  std::int64_t source_total_frames = 0;
  std::vector<TimelineChunk> chunks;  // output order, tiling both clocks
  std::vector<PlannedCue> cues;       // ascending source order
  std::int64_t total_frames = 0;
  std::int64_t total_samples = 0;
  std::int64_t guard_frames = 0;
  std::int64_t max_leading_borrow_frames = 0;

  double duration() const;  // total_frames / fps, correctly rounded
  bool operator==(const TimelinePlan&) const = default;
};

// A plan that breaks its own clock contract.
class TimelineInvariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Plans the output timeline: a dub longer than its cue first fills the real
// gap after the cue, then starts early by up to the borrow cap, and only the
// rest stretches the cue's pictures. Throws std::invalid_argument for bad
// arguments or cues and TimelineInvariantError for a plan that fails its
// self-check.
TimelinePlan build_timeline_plan(const std::vector<TimelineCueInput>& cues, double video_duration,
                                 std::int64_t fps = 30, std::int64_t sample_rate = 44100,
                                 std::int64_t guard_frames = 2,
                                 std::int64_t max_leading_borrow_ms = 500);

// Speed factors (above 1.0, at most max_speedup) by cue index for the cues
// whose speech overruns the room around them and would save at least one
// whole frame. Throws std::invalid_argument for bad arguments or cues.
std::map<std::int64_t, double> plan_micro_speedups(const std::vector<TimelineCueInput>& cues,
                                                   double video_duration, std::int64_t fps = 30,
                                                   std::int64_t sample_rate = 44100,
                                                   double max_speedup = 1.1,
                                                   std::int64_t max_leading_borrow_ms = 500);

}  // namespace qvn::timeline
