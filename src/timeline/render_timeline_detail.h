// Module-private pieces of the render timeline, exposed for its own tests:
// the exact seconds-to-frames arithmetic, cue quantisation and the plan
// self-check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timeline/render_timeline.h"

namespace qvn::timeline::detail {

// One validated cue on the source frame grid.
struct QuantizedCue {
  std::int64_t index = 0;
  std::int64_t source_start_frame = 0;
  std::int64_t source_end_frame = 0;  // always > source_start_frame
  std::int64_t audio_samples = 0;
  std::string text;
  bool operator==(const QuantizedCue&) const = default;
};

// The value itself (negative zero included); std::invalid_argument
// "<name> must be a finite non-negative real number" for NaN, infinities and
// negative values.
double validate_nonnegative_seconds(double value, std::string_view name);

// seconds x rate, read through the shortest decimal text of the double and
// computed exactly: rounded half toward +infinity, or rounded up. nullopt
// when the result does not fit 64 bits; std::invalid_argument for a
// non-finite value.
std::optional<std::int64_t> round_half_up_product(double seconds, std::int64_t rate);
std::optional<std::int64_t> ceil_product(double seconds, std::int64_t rate);

// Exact ceiling of numerator / denominator for every sign combination.
// std::domain_error on a zero denominator, std::overflow_error when the
// quotient does not fit (INT64_MIN / -1).
std::int64_t ceil_div(std::int64_t numerator, std::int64_t denominator);

// numerator / denominator as the correctly rounded double, also where the
// operands pass 2^53 and converting each to double first would round twice.
// The denominator is not zero.
double true_divide(std::int64_t numerator, std::int64_t denominator);

// frame / fps as the correctly rounded double the seconds fields hold.
double frame_seconds(std::int64_t frame, std::int64_t fps);

// Validates the cues against the source, sorts them by (start, end, index)
// and places each on whole source frames without overlap.
std::vector<QuantizedCue> quantize_inputs(const std::vector<TimelineCueInput>& cues,
                                          double video_duration,
                                          std::int64_t source_total_frames, std::int64_t fps);

// Throws TimelineInvariantError(message) when condition is false.
void invariant(bool condition, const std::string& message);

// Recomputes every clock relation of the plan from its own fields and throws
// TimelineInvariantError at the first one that does not hold.
void validate_plan(const TimelinePlan& plan);

}  // namespace qvn::timeline::detail
