/*
 * Works out how cue audio and source video share one output clock when the audio is longer than
 * its cue. Both entry points check their arguments and turn seconds into frames through
 * quantize_inputs. build_timeline_plan then lets long audio run into the gap behind the cue, start
 * early in the gap before it, and stretches the picture for what is left; it cuts the video into
 * contiguous chunks and has validate_plan recompute the result. plan_micro_speedups uses the same
 * frames and gaps but returns playback factors. Times are handled as exact decimals, and values
 * beyond the 64-bit clocks are refused.
 */
#include "timeline/render_timeline.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/numbers.h"
#include "timeline/render_timeline_detail.h"

namespace qvn::timeline {

namespace {

// Plan arithmetic runs in 128 bits: every sum and product of 64-bit clock
// values fits, so nothing can wrap before it is range-checked.
using wide = __int128;
using uwide = unsigned __int128;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

const char kDurationTooLarge[] = "video_duration is too large for a 64-bit frame clock";
const char kBorrowTooLarge[] = "max_leading_borrow_ms is too large for a 64-bit frame clock";
const char kTimelineTooLong[] = "timeline does not fit on a 64-bit frame and sample clock";

// Internal signal from narrow. build_timeline_plan catches it and throws std::invalid_argument
// instead, so it does not reach callers.
struct ClockOverflow {};

bool fits_i64(wide v) { return v >= kI64Min && v <= kI64Max; }

std::int64_t narrow(wide v) {
  if (!fits_i64(v)) throw ClockOverflow{};
  return static_cast<std::int64_t>(v);
}

// Floor division of a signed value by a positive one; C++ '/' truncates.
wide floor_div(wide a, uwide b) {
  if (a >= 0) return static_cast<wide>(static_cast<uwide>(a) / b);
  // Adding 1 before negating avoids overflow at the lowest value. The magnitude is then divided
  // rounding up: -7 by 2 gives -(8 / 2) = -4, where plain division gives -3.
  uwide magnitude = static_cast<uwide>(-(a + 1)) + 1;
  return -static_cast<wide>((magnitude + b - 1) / b);
}

// Moves the sign to the numerator, so 7 by -2 becomes -7 by 2. The divisor must not be zero.
wide floor_div(wide a, wide b) {
  if (b < 0) {
    a = -a;
    b = -b;
  }
  return floor_div(a, static_cast<uwide>(b));
}

// Rounds up by flooring the negated value: 5 by 2 is -floor(-2.5) = 3. Zero is caught here because
// floor_div does not test for it.
wide ceil_div_wide(wide n, wide d) {
  if (d == 0) throw std::domain_error("integer division by zero");
  return -floor_div(-n, d);
}

// Callers keep k at 38 or below, as 10^38 is the largest power of ten that fits in 128 unsigned
// bits.
uwide pow10(int k) {
  uwide p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

// The double's shortest round-trip decimal text as digits x 10^exponent.
struct Decimal {
  // Carries the sign and has no trailing zeros. Zero is stored as 0 with exponent 0, so callers
  // test digits alone.
  std::int64_t digits = 0;
  int exponent = 0;
};

// Reads the number as people write it: 0.1 becomes 1 x 10^-1, not the slightly larger binary
// value, so products with a frame rate are exact. For 12.5 the text is "1.25e+01", which gives
// digits 125 and exponent 1 - 2 = -1. Infinity and NaN throw.
Decimal shortest_decimal(double v) {
  if (!std::isfinite(v)) {
    throw std::invalid_argument("cannot convert " + num::repr(v) + " to an exact fraction");
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  std::int64_t digits = 0;
  int fraction_digits = 0;
  bool after_point = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    // The shortest text of a double has at most 17 significant digits, so this fits in 64 bits.
    digits = digits * 10 + (*p - '0');
    if (after_point) ++fraction_digits;
  }
  int exponent = 0;
  if (p < end && *p == 'e') {
    ++p;
    // from_chars does not accept a leading plus sign.
    if (*p == '+') ++p;
    std::from_chars(p, end, exponent);
  }
  Decimal d{negative ? -digits : digits, exponent - fraction_digits};
  // Must come before the loop below, which would never end for zero.
  if (d.digits == 0) return Decimal{0, 0};
  while (d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exponent;
  }
  return d;
}

// digits x 10^exponent x rate for a non-negative exponent: an integer.
std::optional<std::int64_t> integer_product(const Decimal& d, std::int64_t rate) {
  if (d.exponent > 38) return std::nullopt;  // digits and rate are non-zero here
  wide p = static_cast<wide>(d.digits) * rate;
  for (int i = 0; i < d.exponent; ++i) {
    // Tested before each step: a value within 64 bits times ten always fits in 128, so the product
    // cannot wrap. Once out of range it can only grow.
    if (!fits_i64(p)) return std::nullopt;
    p *= 10;
  }
  if (!fits_i64(p)) return std::nullopt;
  return static_cast<std::int64_t>(p);
}

// Expects both factors to be non-zero.
int product_sign(const Decimal& d, std::int64_t rate) {
  return (d.digits > 0) == (rate > 0) ? 1 : -1;
}

}  // namespace

std::string to_string(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::gap: return "gap";
    case ChunkKind::cue: return "cue";
    case ChunkKind::tail: return "tail";
  }
  // An enum variable can hold a number outside its enumerators; that number is printed, which
  // validate_plan uses in its error text.
  return std::to_string(static_cast<int>(kind));
}

namespace detail {

// The finiteness test also refuses NaN, which the comparison with zero would let through.
double validate_nonnegative_seconds(double value, std::string_view name) {
  if (!std::isfinite(value) || value < 0.0) {
    throw std::invalid_argument(std::string(name) + " must be a finite non-negative real number");
  }
  return value;
}

// Computes seconds x rate exactly and rounds halves upwards, giving nullopt when the result does
// not fit in 64 bits. For 0.1 s at 25 frames a second, n = 25 and q = 10, so the floor of (50 +
// 10) / 20 is 3, the rounding of 2.5.
std::optional<std::int64_t> round_half_up_product(double seconds, std::int64_t rate) {
  Decimal d = shortest_decimal(seconds);
  if (d.digits == 0 || rate == 0) return 0;
  if (d.exponent >= 0) return integer_product(d, rate);
  int k = -d.exponent;
  // Below 10^-38 with at most 17 digits the value is under 10^-22 s, so the
  // product is under 10^-3 in magnitude and rounds to 0.
  if (k > 38) return 0;
  // |n| < 10^17 x 2^63 and q <= 10^38, so 2n + q fits in 128 signed bits.
  wide n = static_cast<wide>(d.digits) * rate;
  uwide q = pow10(k);
  wide r = floor_div(2 * n + static_cast<wide>(q), 2 * q);
  if (!fits_i64(r)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// Like the rounding version, but any fraction counts as one more: 1.01 s at 25 gives 2525 / 100,
// hence 26.
std::optional<std::int64_t> ceil_product(double seconds, std::int64_t rate) {
  Decimal d = shortest_decimal(seconds);
  if (d.digits == 0 || rate == 0) return 0;
  if (d.exponent >= 0) return integer_product(d, rate);
  int k = -d.exponent;
  // The product is not zero but far smaller than 1, so its ceiling is 1 when positive and 0 when
  // negative.
  if (k > 38) return product_sign(d, rate) > 0 ? 1 : 0;
  wide n = static_cast<wide>(d.digits) * rate;
  uwide q = pow10(k);
  wide r = -floor_div(-n, q);
  if (!fits_i64(r)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// Apart from a zero denominator, which throws std::domain_error, the one failing case is the
// lowest 64-bit value divided by -1.
std::int64_t ceil_div(std::int64_t numerator, std::int64_t denominator) {
  wide r = ceil_div_wide(numerator, denominator);
  if (!fits_i64(r)) throw std::overflow_error("integer division overflow");
  return static_cast<std::int64_t>(r);
}

double true_divide(std::int64_t numerator, std::int64_t denominator) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  auto exact = [](std::int64_t v) { return v > -kExact && v < kExact; };
  // Integers below 2^53 convert to double without loss, so a single division is already correctly
  // rounded. A zero denominator also goes this way and gives infinity or NaN.
  if (denominator == 0 || (exact(numerator) && exact(denominator))) {
    return static_cast<double>(numerator) / static_cast<double>(denominator);
  }
  auto magnitude = [](std::int64_t v) {
    return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  };
  const std::uint64_t n = magnitude(numerator), d = magnitude(denominator);
  // Gives zero the sign that the plain floating-point division would give it.
  if (n == 0) return (numerator < 0) == (denominator < 0) ? 0.0 : -0.0;
  // Scale so the integer quotient has at least 55 bits; a set lowest bit
  // then stands for any remainder and the one conversion rounds correctly.
  const int shift =
      std::max(0, static_cast<int>(std::bit_width(d)) - static_cast<int>(std::bit_width(n)) + 55);
  // Takes at most 64 + 55 = 119 bits, or the 64 of n itself when the shift is 0, so nothing is
  // shifted out.
  const uwide scaled = static_cast<uwide>(n) << shift;
  uwide q = scaled / d;
  if (scaled % d != 0) q |= 1;
  // Undoing the shift changes the exponent alone. The result cannot be small enough to lose bits,
  // so there is no second rounding.
  const double value = std::ldexp(static_cast<double>(q), -shift);
  return (numerator < 0) != (denominator < 0) ? -value : value;
}

// The builder and validate_plan both get seconds from here, which is why the validator may compare
// doubles with ==.
double frame_seconds(std::int64_t frame, std::int64_t fps) { return true_divide(frame, fps); }

// Checks the cues, sorts them by time and gives each a range of whole source frames. The result is
// in time order, not input order; its ranges do not overlap, hold at least one frame and end
// within source_total_frames. Bad input throws std::invalid_argument naming the cue or field.
std::vector<QuantizedCue> quantize_inputs(const std::vector<TimelineCueInput>& cues,
                                          double video_duration,
                                          std::int64_t source_total_frames, std::int64_t fps) {
  struct Validated {
    const TimelineCueInput* cue;
    double start;
    double end;
  };
  std::vector<Validated> validated;
  validated.reserve(cues.size());
  std::unordered_set<std::int64_t> seen;
  seen.reserve(cues.size() * 2);

  for (std::size_t position = 0; position < cues.size(); ++position) {
    const TimelineCueInput& cue = cues[position];
    // Indexes must be unique because they later serve as keys for cue chunks and speed-up factors.
    if (!seen.insert(cue.index).second) {
      throw std::invalid_argument(fmt::format("duplicate cue index: {}", cue.index));
    }
    // The field names are only formatted when a check fails.
    auto seconds = [position](double value, const char* field) {
      if (std::isfinite(value) && value >= 0.0) return value;
      return validate_nonnegative_seconds(value, fmt::format("cues[{}].{}", position, field));
    };
    double start = seconds(cue.source_start, "source_start");
    double end = seconds(cue.source_end, "source_end");
    if (end <= start) {
      throw std::invalid_argument(
          fmt::format("cue {} source_end must be greater than source_start", cue.index));
    }
    // Ranges are half-open, so an end equal to the duration is allowed but a start there is not.
    if (start >= video_duration || end > video_duration) {
      throw std::invalid_argument(fmt::format(
          "cue {} source range [{}, {}) is outside video duration {}", cue.index,
          num::repr(start), num::repr(end), num::repr(video_duration)));
    }
    if (cue.audio_samples < 0) {
      throw std::invalid_argument(
          fmt::format("cue {} audio_samples must be non-negative", cue.index));
    }
    validated.push_back({&cue, start, end});
  }

  // Indexes are unique at this point, so the last comparison settles every tie and the order does
  // not depend on the input order.
  std::sort(validated.begin(), validated.end(), [](const Validated& a, const Validated& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.cue->index < b.cue->index;
  });

  for (std::size_t i = 1; i < validated.size(); ++i) {
    // Overlaps of up to a microsecond pass as rounding noise; the frame assignment below then
    // keeps the ranges apart.
    if (validated[i].start < validated[i - 1].end - 1e-06) {
      throw std::invalid_argument(fmt::format(
          "cue {} overlaps cue {}; overlapping subtitle/TTS cues are not supported by advanced "
          "rendering",
          validated[i].cue->index, validated[i - 1].cue->index));
    }
  }

  std::vector<QuantizedCue> out;
  out.reserve(validated.size());
  std::int64_t previous_end = 0;
  for (const Validated& v : validated) {
    // A product too large for 64 bits lies beyond the video's last frame.
    std::int64_t start_frame =
        std::min(round_half_up_product(v.start, fps).value_or(kI64Max), source_total_frames);
    std::int64_t end_frame =
        std::min(round_half_up_product(v.end, fps).value_or(kI64Max), source_total_frames);
    // Pushes a cue behind its predecessor when both round to the same frame. At 25 frames a
    // second, cues [0, 0.01) and [0.01, 0.02) both start on frame 0 after rounding; the first is
    // widened to [0, 1) and the second becomes [1, 2).
    start_frame = std::max(previous_end, start_frame);
    // Added in 128 bits because start_frame may already be the largest 64-bit value.
    wide end_wide = std::max<wide>(end_frame, static_cast<wide>(start_frame) + 1);
    // Widening a short cue or moving it back may run past the last frame. That is refused, since
    // the video has no frame left to give.
    if (end_wide > source_total_frames) {
      throw std::invalid_argument(fmt::format(
          "cue {} cannot be assigned a non-overlapping source frame inside the video",
          v.cue->index));
    }
    end_frame = static_cast<std::int64_t>(end_wide);
    out.push_back(QuantizedCue{v.cue->index, start_frame, end_frame, v.cue->audio_samples,
                               v.cue->text});
    previous_end = end_frame;
  }
  return out;
}

// For messages built at run time. Callers test the condition first, so the text is formatted on
// failure alone.
void invariant(bool condition, const std::string& message) {
  if (!condition) throw TimelineInvariantError(message);
}

// Recomputes the plan's rules from its stored fields and throws TimelineInvariantError at the
// first one broken. It walks the cues, then the chunks, and finally matches the two, so a change
// to the layout policy in build_timeline_plan has to be made here too.
void validate_plan(const TimelinePlan& plan) {
  auto check = [](bool condition, const char* message) {
    if (!condition) throw TimelineInvariantError(message);
  };
  check(plan.fps > 0, "fps must be positive");
  check(plan.sample_rate > 0, "sample_rate must be positive");
  // Needs the check on fps above, since a zero would make this remainder undefined.
  check(plan.sample_rate % plan.fps == 0, "non-integral samples per frame");
  const wide spf = plan.sample_rate / plan.fps;
  check(plan.source_total_frames > 0, "source timeline must not be empty");
  check(plan.total_frames >= plan.source_total_frames, "output shortened source");
  check(static_cast<wide>(plan.total_samples) == static_cast<wide>(plan.total_frames) * spf,
        "total sample clock disagrees with total frame clock");

  // The clock fields are 64-bit integers by type, so the integer-kind check
  // of each cue holds by construction.
  std::unordered_set<std::int64_t> indexes;
  indexes.reserve(plan.cues.size() * 2);
  const PlannedCue* previous = nullptr;
  // End of the previous cue on the source clock; accumulated_stretch is how far the output clock
  // has run ahead of it.
  wide source_cursor = 0;
  wide accumulated_stretch = 0;
  for (std::size_t position = 0; position < plan.cues.size(); ++position) {
    const PlannedCue& cue = plan.cues[position];
    const wide ssf = cue.source_start_frame, sef = cue.source_end_frame;
    const wide vsf = cue.visual_start_frame, vef = cue.visual_end_frame;
    const wide asf = cue.audio_start_frame, aef = cue.audio_end_frame;
    const wide ass = cue.audio_start_sample, aes = cue.audio_end_sample;
    const wide samples = cue.audio_samples;
    const wide borrow = cue.leading_borrow_frames, stretch = cue.stretch_frames;
    const wide source_frames = sef - ssf;

    if (!indexes.insert(cue.index).second) {
      invariant(false, fmt::format("duplicate planned cue {}", cue.index));
    }
    check(ssf >= source_cursor, "overlapping source cues");
    check(sef > ssf, "empty source cue");
    check(sef <= plan.source_total_frames, "cue past source end");
    check(cue.source_start == frame_seconds(cue.source_start_frame, plan.fps) &&
              cue.source_end == frame_seconds(cue.source_end_frame, plan.fps),
          "cue source seconds disagree with frame boundaries");
    check(stretch >= 0, "negative stretch");
    check(borrow >= 0, "negative leading borrow");
    check(borrow <= plan.max_leading_borrow_frames, "leading borrow exceeds configured cap");
    // Gaps keep their length, so the shift equals the stretch of earlier cues: after stretches of
    // 5 and 3, source frame 100 is shown at 108.
    check(vsf == ssf + accumulated_stretch, "cue visual start is off the accumulated output clock");
    check(vef - vsf == source_frames + stretch,
          "cue visual target does not equal source plus stretch");
    check(asf == vsf - borrow, "cue audio start disagrees with leading borrow");

    // A started frame counts whole. At 1920 samples per frame, 2000 samples span 2 frames, while
    // the sample end below keeps the exact 2000.
    const wide expected_audio_frames = ceil_div_wide(samples, spf);
    check(aef - asf == expected_audio_frames, "cue audio frame span is wrong");
    check(ass == asf * spf, "cue audio sample start is not on its frame boundary");
    check(aes == ass + samples, "cue exact audio sample length was not preserved");
    check(asf >= 0, "cue audio starts before output");

    // For the last cue, the gap behind it runs to the end of the source video.
    const wide next_source_start = position + 1 < plan.cues.size()
                                       ? static_cast<wide>(plan.cues[position + 1].source_start_frame)
                                       : static_cast<wide>(plan.source_total_frames);
    const wide trailing_gap = next_source_start - sef;
    const wide overflow = std::max<wide>(0, expected_audio_frames - source_frames);
    const wide remaining_after_trailing = std::max<wide>(0, overflow - trailing_gap);
    // For a 50-frame cue with 70 frames of audio, 20 are over. A trailing gap of 8 leaves 12, and
    // a leading borrow of 5 leaves a stretch of 7.
    check(stretch == remaining_after_trailing - borrow,
          "cue stretch does not follow trailing/leading borrowing policy");

    const wide previous_source_end = previous ? previous->source_end_frame : 0;
    const wide real_leading_gap = ssf - previous_source_end;
    check(borrow <= real_leading_gap, "leading borrow crosses the real source gap");

    if (previous) {
      // The guard distance binds audio that was moved forward. Audio that starts with its own
      // picture may follow the previous audio directly, but must not overlap it.
      if (borrow != 0) {
        check(asf >= static_cast<wide>(previous->audio_end_frame) + plan.guard_frames,
              "borrowed leading audio violates the inter-cue guard");
      }
      check(asf >= previous->audio_end_frame, "planned cue audio overlaps previous cue audio");
    }
    accumulated_stretch += stretch;
    source_cursor = sef;
    previous = &cue;
  }
  check(static_cast<wide>(plan.total_frames) == plan.source_total_frames + accumulated_stretch,
        "total frames disagree with accumulated stretch");

  // The second pass starts again from frame 0. Each chunk must begin where the last one ended, on
  // both clocks, so together with the end checks below the chunks cover source and output without
  // holes.
  source_cursor = 0;
  wide output_cursor = 0;
  std::unordered_map<std::int64_t, const TimelineChunk*> cue_chunks;
  cue_chunks.reserve(plan.cues.size() * 2);
  for (const TimelineChunk& chunk : plan.chunks) {
    const bool known_kind = chunk.kind == ChunkKind::gap || chunk.kind == ChunkKind::cue ||
                            chunk.kind == ChunkKind::tail;
    if (!known_kind) invariant(false, "invalid chunk kind '" + to_string(chunk.kind) + "'");
    const wide ssf = chunk.source_start_frame, sef = chunk.source_end_frame;
    const wide osf = chunk.output_start_frame, oef = chunk.output_end_frame;
    const wide source_frames = sef - ssf;
    const wide target_frames = oef - osf;
    check(ssf == source_cursor, "source chunks are not contiguous");
    check(osf == output_cursor, "output chunks are not contiguous");
    check(sef > ssf, "empty source chunk");
    check(target_frames > 0, "empty output chunk");
    check(chunk.source_start == frame_seconds(chunk.source_start_frame, plan.fps) &&
              chunk.source_end == frame_seconds(chunk.source_end_frame, plan.fps),
          "chunk seconds disagree with source frames");
    if (chunk.kind == ChunkKind::cue) {
      check(chunk.cue_index.has_value(), "cue chunk has no cue index");
      // Must precede the assignment below, which would silently replace the earlier chunk.
      check(!cue_chunks.contains(*chunk.cue_index), "duplicate cue chunk");
      check(target_frames == source_frames + chunk.stretch_frames,
            "cue chunk target does not equal source plus stretch");
      cue_chunks[*chunk.cue_index] = &chunk;
    } else {
      check(!chunk.cue_index.has_value(), "non-cue chunk carries cue index");
      check(chunk.stretch_frames == 0, "gap/tail chunk was stretched");
      check(target_frames == source_frames, "gap/tail changed duration");
    }
    source_cursor = sef;
    output_cursor = oef;
  }
  check(source_cursor == plan.source_total_frames, "chunks do not cover source video");
  check(output_cursor == plan.total_frames, "chunks do not cover output video");
  // Equal counts, unique indexes and the lookup below together give a one-to-one match, so a chunk
  // for an unknown cue cannot pass.
  check(cue_chunks.size() == plan.cues.size(), "not every cue has one video chunk");
  for (const PlannedCue& cue : plan.cues) {
    auto it = cue_chunks.find(cue.index);
    if (it == cue_chunks.end()) invariant(false, fmt::format("missing cue chunk {}", cue.index));
    const TimelineChunk& chunk = *it->second;
    const bool agrees = chunk.source_start_frame == cue.source_start_frame &&
                        chunk.source_end_frame == cue.source_end_frame &&
                        chunk.output_start_frame == cue.visual_start_frame &&
                        chunk.output_end_frame == cue.visual_end_frame &&
                        chunk.stretch_frames == cue.stretch_frames;
    if (!agrees) invariant(false, fmt::format("cue chunk {} disagrees with planned cue", cue.index));
  }
}

}  // namespace detail

// Length of the output in seconds, stretch included; video_duration holds the source length.
double TimelinePlan::duration() const { return detail::true_divide(total_frames, fps); }

namespace {

// Reports bad arguments as std::invalid_argument, unlike the invariant checks, which report an
// inconsistent plan.
void require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

double checked_duration(double video_duration) {
  double duration = detail::validate_nonnegative_seconds(video_duration, "video_duration");
  require(duration > 0.0, "video_duration must be greater than zero");
  return duration;
}

// A started last frame counts, so with a positive duration and fps the result is at least 1.
std::int64_t source_frame_count(double duration, std::int64_t fps) {
  std::optional<std::int64_t> frames = detail::ceil_product(duration, fps);
  if (!frames) throw std::invalid_argument(kDurationTooLarge);
  return *frames;
}

// Rounds down, so the cap is not exceeded: 500 ms at 25 frames a second is 12.5 and gives 12. A
// cap of 0 turns borrowing off.
std::int64_t borrow_cap_frames(std::int64_t max_leading_borrow_ms, std::int64_t fps) {
  wide frames = static_cast<wide>(max_leading_borrow_ms) * fps / 1000;
  if (!fits_i64(frames)) throw std::invalid_argument(kBorrowTooLarge);
  return static_cast<std::int64_t>(frames);
}

}  // namespace

// Runs in stages that rely on each other: check arguments, quantise cues, place them one by one on
// the output clock, cut the chunks, validate. Bad arguments and timelines that are too long throw
// std::invalid_argument; the cues in the plan are in time order.
TimelinePlan build_timeline_plan(const std::vector<TimelineCueInput>& cues, double video_duration,
                                 std::int64_t fps, std::int64_t sample_rate,
                                 std::int64_t guard_frames, std::int64_t max_leading_borrow_ms) {
  require(fps > 0, "fps must be a positive integer");
  require(sample_rate > 0, "sample_rate must be a positive integer");
  require(sample_rate % fps == 0,
          "sample_rate must be divisible by fps so every frame has an exact integer sample "
          "boundary");
  require(guard_frames >= 0, "guard_frames must be a non-negative integer");
  require(max_leading_borrow_ms >= 0, "max_leading_borrow_ms must be a non-negative integer");
  const double duration = checked_duration(video_duration);

  const std::int64_t source_total_frames = source_frame_count(duration, fps);
  const std::int64_t samples_per_frame = sample_rate / fps;
  const std::int64_t max_leading_borrow_frames = borrow_cap_frames(max_leading_borrow_ms, fps);

  const std::vector<detail::QuantizedCue> quantized =
      detail::quantize_inputs(cues, duration, source_total_frames, fps);

  TimelinePlan plan;
  plan.fps = fps;
  plan.sample_rate = sample_rate;
  // The length in whole frames, not the argument: 1.01 s at 25 frames a second is stored as 26
  // frames, or 1.04 s.
  plan.video_duration = detail::frame_seconds(source_total_frames, fps);
  plan.source_total_frames = source_total_frames;
  plan.guard_frames = guard_frames;
  plan.max_leading_borrow_frames = max_leading_borrow_frames;
  plan.cues.reserve(quantized.size());

  try {
    // Positions are worked out in 128 bits and narrowed when stored, so a
    // timeline beyond the 64-bit clocks is refused rather than wrapped.
    wide accumulated_stretch = 0;
    const PlannedCue* previous = nullptr;
    for (std::size_t p = 0; p < quantized.size(); ++p) {
      const detail::QuantizedCue& q = quantized[p];
      const wide next_start_frame =
          p + 1 < quantized.size() ? quantized[p + 1].source_start_frame : source_total_frames;
      const wide source_frames = static_cast<wide>(q.source_end_frame) - q.source_start_frame;
      const wide trailing_gap_frames = next_start_frame - q.source_end_frame;
      const wide audio_frames = ceil_div_wide(q.audio_samples, samples_per_frame);
      const wide overflow_frames = std::max<wide>(0, audio_frames - source_frames);
      const wide remaining_after_trailing =
          std::max<wide>(0, overflow_frames - trailing_gap_frames);
      const wide visual_start_frame = q.source_start_frame + accumulated_stretch;
      const wide previous_source_end_frame = previous ? previous->source_end_frame : 0;
      const wide real_leading_gap_frames = q.source_start_frame - previous_source_end_frame;
      // Borrowed audio may not start before the previous picture ends, nor closer than the guard
      // to the previous audio, which may itself have run into this gap. The first cue is bounded
      // by the start of the output.
      const wide earliest_audio_start =
          previous ? std::max<wide>(previous->visual_end_frame,
                                    static_cast<wide>(previous->audio_end_frame) + guard_frames)
                   : 0;
      const wide available_output_leading_frames =
          std::max<wide>(0, visual_start_frame - earliest_audio_start);
      // The smallest of what is needed, the source gap, the cap and the room left on the output
      // clock. With a gap of 10, previous audio reaching 2 frames into it and a guard of 2, the
      // room is 6; a cue that needs 12 borrows at most 6 and is stretched by the rest.
      const wide leading_borrow_frames =
          std::min({remaining_after_trailing, real_leading_gap_frames,
                    static_cast<wide>(max_leading_borrow_frames), available_output_leading_frames});
      const wide stretch_frames = remaining_after_trailing - leading_borrow_frames;
      const wide audio_start_frame = visual_start_frame - leading_borrow_frames;
      // When the audio outlasts its cue and the trailing gap, borrow and stretch make it end
      // exactly where the next cue's picture starts, so it cannot run into that cue.
      const wide audio_end_frame = audio_start_frame + audio_frames;
      const wide audio_start_sample = audio_start_frame * samples_per_frame;
      const wide audio_end_sample = audio_start_sample + q.audio_samples;
      const wide visual_end_frame = visual_start_frame + source_frames + stretch_frames;

      PlannedCue cue;
      cue.index = q.index;
      cue.source_start = detail::frame_seconds(q.source_start_frame, fps);
      cue.source_end = detail::frame_seconds(q.source_end_frame, fps);
      cue.source_start_frame = q.source_start_frame;
      cue.source_end_frame = q.source_end_frame;
      cue.visual_start_frame = narrow(visual_start_frame);
      cue.visual_end_frame = narrow(visual_end_frame);
      cue.audio_start_frame = narrow(audio_start_frame);
      cue.audio_end_frame = narrow(audio_end_frame);
      cue.audio_start_sample = narrow(audio_start_sample);
      cue.audio_end_sample = narrow(audio_end_sample);
      cue.audio_samples = q.audio_samples;
      cue.leading_borrow_frames = narrow(leading_borrow_frames);
      cue.stretch_frames = narrow(stretch_frames);
      cue.text = q.text;
      plan.cues.push_back(std::move(cue));
      // Taken after the push, so it points at the stored cue that the next round reads.
      previous = &plan.cues.back();
      // Later cues move back by this amount on the output clock, while their source frames stay as
      // they are.
      accumulated_stretch += stretch_frames;
    }
    plan.total_frames = narrow(source_total_frames + accumulated_stretch);
    plan.total_samples = narrow(static_cast<wide>(plan.total_frames) * samples_per_frame);
  } catch (const ClockOverflow&) {
    throw std::invalid_argument(kTimelineTooLong);
  }

  // Every position now lies within total_frames or total_samples, both of
  // which fit, so the chunk arithmetic below cannot overflow.
  plan.chunks.reserve(plan.cues.size() * 2 + 1);
  std::int64_t source_cursor = 0;
  std::int64_t output_cursor = 0;
  for (const PlannedCue& cue : plan.cues) {
    // Adjacent cues get no gap chunk, because validate_plan refuses empty ones.
    if (cue.source_start_frame > source_cursor) {
      const std::int64_t gap_frames = cue.source_start_frame - source_cursor;
      plan.chunks.emplace_back(ChunkKind::gap, detail::frame_seconds(source_cursor, fps),
                               detail::frame_seconds(cue.source_start_frame, fps), source_cursor,
                               cue.source_start_frame, output_cursor, output_cursor + gap_frames,
                               std::nullopt, 0);
      output_cursor += gap_frames;
    }
    // The cue's source frames are spread over this many output frames, so a stretched cue plays
    // slower than its source.
    const std::int64_t cue_target_frames = cue.source_frames() + cue.stretch_frames;
    plan.chunks.emplace_back(ChunkKind::cue, cue.source_start, cue.source_end,
                             cue.source_start_frame, cue.source_end_frame, output_cursor,
                             output_cursor + cue_target_frames, cue.index, cue.stretch_frames);
    source_cursor = cue.source_end_frame;
    output_cursor += cue_target_frames;
  }
  // Also covers a plan without cues, which becomes a single tail chunk of the whole video.
  if (source_cursor < source_total_frames) {
    const std::int64_t tail_frames = source_total_frames - source_cursor;
    plan.chunks.emplace_back(ChunkKind::tail, detail::frame_seconds(source_cursor, fps),
                             detail::frame_seconds(source_total_frames, fps), source_cursor,
                             source_total_frames, output_cursor, output_cursor + tail_frames,
                             std::nullopt, 0);
  }

  detail::validate_plan(plan);
  return plan;
}

// Returns a playback factor for each cue whose audio is too long for the room around it, keyed by
// cue index; other cues are absent from the map. Nothing is applied to the cues here.
std::map<std::int64_t, double> plan_micro_speedups(const std::vector<TimelineCueInput>& cues,
                                                   double video_duration, std::int64_t fps,
                                                   std::int64_t sample_rate, double max_speedup,
                                                   std::int64_t max_leading_borrow_ms) {
  require(fps > 0, "fps must be a positive integer");
  require(sample_rate > 0, "sample_rate must be a positive integer");
  require(sample_rate % fps == 0, "sample_rate must be divisible by fps");
  require(max_leading_borrow_ms >= 0, "max_leading_borrow_ms must be a non-negative integer");
  const double cap = max_speedup;
  // A cap of exactly 1.0 is accepted and gives an empty map, since a factor has to exceed 1.0 to
  // be stored.
  require(std::isfinite(cap) && cap >= 1.0, "max_speedup must be a finite value not below 1.0");
  const double duration = checked_duration(video_duration);

  const std::int64_t source_total_frames = source_frame_count(duration, fps);
  const std::int64_t samples_per_frame = sample_rate / fps;
  const std::int64_t max_leading_borrow_frames = borrow_cap_frames(max_leading_borrow_ms, fps);
  const std::vector<detail::QuantizedCue> quantized =
      detail::quantize_inputs(cues, duration, source_total_frames, fps);

  std::map<std::int64_t, double> factors;
  wide previous_end_frame = 0;
  for (std::size_t p = 0; p < quantized.size(); ++p) {
    const detail::QuantizedCue& q = quantized[p];
    const wide next_start_frame =
        p + 1 < quantized.size() ? quantized[p + 1].source_start_frame : source_total_frames;
    const wide source_frames = static_cast<wide>(q.source_end_frame) - q.source_start_frame;
    const wide trailing_gap_frames = next_start_frame - q.source_end_frame;
    const wide leading_gap_frames =
        std::min<wide>(std::max<wide>(0, q.source_start_frame - previous_end_frame),
                       max_leading_borrow_frames);
    // Room for the audio without stretching: the cue itself, the gap up to the next cue, and the
    // gap before it as far as the borrow cap allows.
    const wide available_frames = source_frames + trailing_gap_frames + leading_gap_frames;
    const wide audio_frames = ceil_div_wide(q.audio_samples, samples_per_frame);
    if (available_frames > 0 && audio_frames > available_frames) {
      // Factor and saving are taken in double precision on purpose: the
      // one-frame rule is decided on the computed values.
      const double audio = static_cast<double>(audio_frames);
      const double factor = std::min(
          cap, detail::true_divide(static_cast<std::int64_t>(audio_frames),
                                   static_cast<std::int64_t>(available_frames)));
      // Skips factors that would save less than one frame. For 103 frames of audio in a room of
      // 100, an ample cap gives 1.03 and saves 3 frames; a cap of 1.005 saves about 0.51, so
      // nothing is stored.
      if (factor > 1.0 && audio - audio / factor >= 1.0) factors[q.index] = factor;
    }
    previous_end_frame = q.source_end_frame;
  }
  return factors;
}

}  // namespace qvn::timeline
