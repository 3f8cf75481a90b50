/*
 * Derives a video's duration, frame count and frame rate from ffprobe's JSON and compares the
 * count and rate exactly with expected values. Rates and time bases are handled as reduced 64-bit
 * fractions computed in 128-bit integers, so a rate such as 30000/1001 is never confused with 30.
 * Duration comes from a chain of sources, starting with the video stream and ending with the
 * container. The frame contract takes the stored count when there is one and otherwise has ffprobe
 * count the frames. JSON values are converted by Python's rules, and the small helpers report
 * failure by exception or nullopt so callers can move to the next source.
 */
#include "advanced/video_contract.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "render/audio_duration.h"
#include "timeline/render_timeline_detail.h"

namespace qvn::advanced {

namespace {

using json::Json;
using wide = __int128;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The range is symmetric and leaves out the lowest 64-bit value, so a number that fits can be
// negated and still fit.
bool fits(wide v) { return v <= kMax && v >= -kMax; }

// Brings a fraction to one normal form, with a positive denominator and no common factor, so equal
// values have equal fields. For example -6/-4 becomes 3/2, and 0/5 becomes 0/1. The size check
// comes after the reduction, so large terms that cancel are accepted. A zero denominator throws
// std::domain_error, which callers catch separately from bad text.
Rational reduced(wide num, wide den) {
  if (den == 0) throw std::domain_error("division by zero");
  if (den < 0) num = -num, den = -den;
  wide a = num < 0 ? -num : num, b = den;
  while (b != 0) {
    wide t = a % b;
    a = b;
    b = t;
  }
  if (a > 1) num /= a, den /= a;
  if (!fits(num) || !fits(den)) throw std::invalid_argument("fraction too large");
  return {static_cast<std::int64_t>(num), static_cast<std::int64_t>(den)};
}

// Digits with single underscores between them, as Python reads numbers.
bool read_digits(std::string_view s, std::size_t& pos, wide& value, int* count = nullptr) {
  // Digits are added onto the caller's value, which must therefore start at 0. An underscore is
  // skipped only between two digits: "1_000" reads as 1000, while "1__0" stops after the 1 and
  // leaves the rest to the caller. The count covers digits only, which the decimal scale depends
  // on.
  std::size_t start = pos;
  int n = 0;
  while (pos < s.size()) {
    char c = s[pos];
    if (c >= '0' && c <= '9') {
      // Tested before multiplying: a value up to 2^100 times ten, plus a digit, still fits in 128
      // bits.
      if (value > (wide{1} << 100)) throw std::invalid_argument("number too large");
      value = value * 10 + (c - '0');
      ++n;
      ++pos;
    } else if (c == '_' && pos > start && pos + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[pos + 1])) &&
               s[pos - 1] != '_') {
      ++pos;
    } else {
      break;
    }
  }
  if (count) *count = n;
  return n > 0;
}

wide power10(int e) {
  wide p = 1;
  for (int i = 0; i < e; ++i) {
    p *= 10;
    // 10^30 is just below 2^100, so 30 is the largest exponent that gets through.
    if (p > (wide{1} << 100)) throw std::invalid_argument("number too large");
  }
  return p;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// float(num / den), correctly rounded where both fit 64 bits.
double to_double(wide num, wide den) {
  if (fits(num) && fits(den)) {
    return timeline::detail::true_divide(static_cast<std::int64_t>(num), static_cast<std::int64_t>(den));
  }
  // Reached when the exact terms are too large for 64 bits; the conversions may round more than
  // once.
  return static_cast<double>(static_cast<long double>(num) / static_cast<long double>(den));
}

// Python float(value) for a JSON value; nullopt where Python raises.
std::optional<double> as_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return num::parse_float(v.get<std::string>());
  return std::nullopt;
}

// Python int(value); throws std::invalid_argument where Python raises.
std::int64_t as_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The limit lies just under 2^63, about 9.22e18, because casting a double outside the
    // integer's range is undefined. NaN and infinity are refused by the first test.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw std::invalid_argument("cannot convert float to integer");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    if (auto i = num::parse_int(v.get<std::string>())) return *i;
    throw std::invalid_argument("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
  }
  throw std::invalid_argument("int() argument must be a string or a number");
}

Rational as_rational(const Json& v) {
  if (v.is_string()) return parse_rational(v.get<std::string>());
  if (v.is_number_integer() || v.is_boolean()) return {as_int(v), 1};
  // A float is read from its printed text, so 29.97 becomes 2997/100 and not the long fraction of
  // its binary value. Infinity and NaN have no such text form and throw.
  if (v.is_number_float()) return parse_rational(num::repr(v.get<double>()));
  throw std::invalid_argument("argument should be a string or a Rational instance");
}

// dict.get(key) or default: a missing or falsy value gives nullptr.
const Json* truthy(const Json& object, const char* key) {
  // The returned pointer refers into the given object and is valid only while that object lives
  // unchanged.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || json::is_falsy(*it)) return nullptr;
  return &*it;
}

// Unlike truthy(), this returns values that are present but empty, zero or null, so the caller can
// tell them apart.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A positive number of seconds from a number, decimal text or h:m:s text.
std::optional<double> parse_duration(const Json* value) {
  if (value) {
    // A value that reads as a number is final: zero or a negative one gives nullopt without trying
    // the clock form. Text such as "00:01:30.5" isn't a number and goes on to the split below.
    if (auto d = as_float(*value)) {
      if (*d > 0) return d;
      return std::nullopt;
    }
  }
  if (!value || !value->is_string()) return std::nullopt;
  const std::string text = value->get<std::string>();
  std::size_t first = text.find(':');
  if (first == std::string::npos) return std::nullopt;
  std::size_t second = text.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto hours = num::parse_int(std::string_view(text).substr(0, first));
  auto minutes = num::parse_int(std::string_view(text).substr(first + 1, second - first - 1));
  auto seconds = num::parse_float(std::string_view(text).substr(second + 1));
  if (!hours || !minutes || !seconds) return std::nullopt;
  // For "00:01:30.5" this is 0 * 3600 + 1 * 60 + 30.5 = 90.5. Hours and minutes must be whole
  // numbers; only the seconds may have a fraction.
  double total = static_cast<double>(*hours) * 3600 + static_cast<double>(*minutes) * 60 + *seconds;
  if (total > 0) return total;
  return std::nullopt;
}

std::string tail_trimmed(const std::string& bytes) { return text::strip(text::decode_lossy(bytes)); }

}  // namespace

// Accepts "n/d" or a decimal with an optional exponent, with one leading sign and surrounding
// whitespace. In "2.5e1" the digits give 25 over 10, the exponent makes it 250 over 10, and the
// reduction returns 25/1. Bad or oversized text throws std::invalid_argument, while "0/0" throws
// std::domain_error.
Rational parse_rational(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string_view s = text.substr(b, e - b);
  auto bad = [&]() { return std::invalid_argument("Invalid literal for Fraction: '" + std::string(text) + "'"); };
  std::size_t pos = 0;
  bool negative = false;
  // The sign is kept aside and applied at the end, so the fraction digits are added to a
  // non-negative number.
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  wide num = 0;
  bool has_int = read_digits(s, pos, num);
  if (pos < s.size() && s[pos] == '/') {
    if (!has_int) throw bad();
    ++pos;
    wide den = 0;
    // The denominator takes no sign, and nothing may follow it.
    if (!read_digits(s, pos, den) || pos != s.size()) throw bad();
    return reduced(negative ? -num : num, den);
  }
  wide den = 1;
  bool has_frac = false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    wide frac = 0;
    if (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      read_digits(s, pos, frac, &count);
      has_frac = true;
    }
    // With no digits after the point the count is 0 and the scale is 1, so "5." reads as 5. A lone
    // "." is refused below because neither side had digits.
    den = power10(count);
    num = num * den + frac;
  }
  if (!has_int && !has_frac) throw bad();
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    bool neg_exp = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) neg_exp = s[pos++] == '-';
    wide exp = 0;
    if (!read_digits(s, pos, exp)) throw bad();
    // Zero stays zero at any scale, so "0e99" is accepted instead of failing the exponent limit.
    if (num == 0) exp = 0;
    if (exp > 30) throw std::invalid_argument("number too large");
    if (neg_exp) den *= power10(static_cast<int>(exp));
    else num *= power10(static_cast<int>(exp));
  }
  if (pos != s.size()) throw bad();
  return reduced(negative ? -num : num, den);
}

// Takes the first source that gives a positive duration: the video stream's own field, its
// DURATION tag, timestamps times time base, frame count over average rate, then the container.
// Problems in the stream's fields only move on to the next source; the container is the last
// resort, so its problems throw.
double source_duration_from_probe(const Json& probe) {
  const Json* streams = member(probe, "streams");
  const Json* video = nullptr;
  if (streams && streams->is_array()) {
    for (const Json& stream : *streams) {
      const Json* type = member(stream, "codec_type");
      if (type && type->is_string() && type->get<std::string>() == "video") {
        video = &stream;
        // Only the first video stream counts; later ones aren't consulted even if this one has no
        // usable duration.
        break;
      }
    }
  }
  if (video) {
    if (auto d = parse_duration(member(*video, "duration"))) return *d;
    const Json* tags = member(*video, "tags");
    if (tags && tags->is_object()) {
      if (auto d = parse_duration(member(*tags, "DURATION"))) return *d;
    } else if (auto d = parse_duration(tags)) {
      return *d;
    }
    try {
      const Json* ts = truthy(*video, "duration_ts");
      const Json* base = truthy(*video, "time_base");
      std::int64_t count = ts ? as_int(*ts) : 0;
      Rational tb = base ? as_rational(*base) : Rational{0, 1};
      // 180000 ticks with a time base of 1/90000 give 180000/90000 = 2 s. A missing field makes
      // the product 0, which falls through to the next source.
      wide n = static_cast<wide>(count) * tb.num;
      if (n > 0) return to_double(n, tb.den);
    } catch (const std::invalid_argument&) {
    } catch (const std::domain_error&) {
    }
    // A try block of its own, so a malformed time base doesn't prevent the frame count from being
    // used.
    try {
      const Json* nb = truthy(*video, "nb_frames");
      const Json* avg = truthy(*video, "avg_frame_rate");
      std::int64_t count = nb ? as_int(*nb) : 0;
      Rational rate = avg ? as_rational(*avg) : Rational{0, 1};
      if (rate.num == 0) throw std::domain_error("division by zero");
      // Dividing by the rate swaps its terms: 300 frames at 30000/1001 are 300 * 1001 / 30000 =
      // 10.01 s.
      wide n = static_cast<wide>(count) * rate.den, d = rate.num;
      if (d < 0) n = -n, d = -d;
      if (n > 0) return to_double(n, d);
    } catch (const std::invalid_argument&) {
    } catch (const std::domain_error&) {
    }
  }
  const Json* format = member(probe, "format");
  const Json* duration = format ? truthy(*format, "duration") : nullptr;
  double seconds = 0.0;
  if (duration) {
    auto d = as_float(*duration);
    if (!d) {
      throw std::invalid_argument("could not convert string to float: '" +
                                  (duration->is_string() ? duration->get<std::string>() : json::dumps(*duration)) + "'");
    }
    seconds = *d;
  }
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(seconds > 0)) throw std::runtime_error("无法读取源视频时长");
  return seconds;
}

double _probe_source_video_duration(const std::string& video_path, const std::string& ffprobe) {
  return source_duration_from_probe(render::probe_media(video_path, ffprobe));
}

namespace {

// Returns the first video stream's entry. With count_frames, ffprobe has to decode the stream to
// fill nb_read_frames, which takes far longer than reading the header.
Json run_contract_probe(const std::string& video_path, bool count_frames, const std::string& ffprobe) {
  std::vector<std::string> argv = {ffprobe, "-v", "error", "-select_streams", "v:0"};
  if (count_frames) argv.push_back("-count_frames");
  for (const char* a : {"-show_entries", "stream=nb_read_frames,nb_frames,avg_frame_rate,r_frame_rate", "-of", "json"}) {
    argv.push_back(a);
  }
  argv.push_back(paths::abspath(video_path));
  proc::Options options;
  // Keeps ffprobe's messages out of the JSON text and available for the error below.
  options.output = proc::Output::Separate;
  proc::Result r = proc::run(argv, options);
  if (r.status != 0) throw std::runtime_error("无法核验视频帧数: " + tail_trimmed(r.error));
  const std::string out = text::decode_lossy(r.output);
  // Empty output is read as an empty object, so it ends in the missing-stream error and not in a
  // parse error.
  Json data = json::parse(out.empty() ? std::string_view("{}") : std::string_view(out));
  const Json* streams = truthy(data, "streams");
  if (!streams || !streams->is_array() || streams->empty()) throw std::runtime_error("无法核验视频帧数: 缺少视频流");
  // The entry is copied out, since the pointer refers into data, which is destroyed on return.
  return (*streams)[0];
}

}  // namespace

VideoContract _probe_video_contract(const std::string& video_path, const std::string& ffprobe) {
  Json stream = run_contract_probe(video_path, false, ffprobe);
  const Json* raw = member(stream, "nb_frames");
  // Null, an empty text and "N/A" count as no answer. A stored "0" is an answer, so it doesn't
  // start the slow second run.
  bool usable = raw && !raw->is_null() && !(raw->is_string() && (raw->get<std::string>().empty() ||
                                                                  raw->get<std::string>() == "N/A"));
  if (!usable) {
    stream = run_contract_probe(video_path, true, ffprobe);
    // Assigning stream has invalidated the old pointer, so raw must be looked up again before it
    // is used.
    raw = truthy(stream, "nb_read_frames");
    if (!raw) raw = member(stream, "nb_frames");
  }
  VideoContract contract;
  // No count at all becomes 0, but text that isn't a whole number makes as_int throw.
  contract.frames = (raw && !json::is_falsy(*raw)) ? as_int(*raw) : 0;
  const Json* rate = truthy(stream, "avg_frame_rate");
  if (!rate) rate = truthy(stream, "r_frame_rate");
  // The rate stays as text so that error messages can show it as reported; parsing is left to the
  // caller.
  if (rate) contract.fps = rate->is_string() ? rate->get<std::string>() : json::dumps(*rate);
  else contract.fps = "0/0";
  return contract;
}

void _assert_exact_video_contract(const std::string& video_path, std::int64_t target_frames, std::int64_t fps,
                                  const std::string& ffprobe) {
  const VideoContract contract = _probe_video_contract(video_path, ffprobe);
  // An unreadable rate, or one such as "0/0", leaves this at zero, so it is reported as a mismatch
  // with its original text and not as a parse error.
  Rational rate{0, 1};
  try {
    rate = parse_rational(contract.fps);
  } catch (const std::invalid_argument&) {
  } catch (const std::domain_error&) {
  }
  // The rates are compared as reduced fractions: "60/2" matches 30, while "30000/1001" doesn't,
  // however close it is. There is no tolerance on the frame count either.
  if (contract.frames == target_frames && rate == Rational{fps, 1}) return;
  throw std::runtime_error("视频帧契约不一致: expected=" + std::to_string(target_frames) + "@" + std::to_string(fps) +
                           "/1, actual=" + std::to_string(contract.frames) + "@" + contract.fps);
}

}  // namespace qvn::advanced
