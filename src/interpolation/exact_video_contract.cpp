/*
 * Checks that a video has an exact number of frames at an exact whole-number frame rate, and
 * throws when it does not. FFprobe is first asked for the count the file states; a second run that
 * counts the frames follows if that gives no usable number. The rate stays text until the
 * comparison, where it is parsed into a reduced fraction, so the error can show it as it was
 * reported.
 */
#include "interpolation/exact_video_contract.h"

#include <charconv>
#include <numeric>
#include <stdexcept>

#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "render/ffmpeg_runner.h"

namespace qvn::interpolation {

namespace {

// The caller's options go between the stream choice and the output format. Returns the first
// stream's object, and throws when the exit status is not zero or no stream is listed.
json::Json probe_first_video_stream(const std::string& video_path, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {render::ffprobe_exe(), "-v", "error", "-select_streams", "v:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-of");
  argv.push_back("json");
  argv.push_back(paths::abspath(video_path));
  proc::Options options;
  options.output = proc::Output::Separate;
  proc::Result r = proc::run(argv, options);
  if (r.status != 0) {
    throw std::runtime_error("无法核验视频帧数: " + text::strip(text::decode_lossy(r.error)));
  }
  std::string out = text::decode_lossy(r.output);
  // Blank output is read as an empty object, so it ends in the missing-stream error below and not
  // in a parse error.
  json::Json doc = json::parse(text::strip(out).empty() ? std::string("{}") : out);
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array() || doc["streams"].empty()) {
    throw std::runtime_error("无法核验视频帧数: 缺少视频流");
  }
  return doc["streams"][0];
}

// Takes a JSON integer or its text form, so 120 and "120" both give 120. The whole text must be
// used up: "120x" stops early and gives nullopt.
std::optional<std::int64_t> count_of(const json::Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
  }
  return std::nullopt;
}

// An absent member and one that is not text both give an empty string, which the caller takes as
// the cue to try its next choice.
std::string text_member(const json::Json& stream, const char* key) {
  if (!stream.contains(key) || !stream[key].is_string()) return {};
  return stream[key].get<std::string>();
}

// Digits only, the whole text, into a non-negative value.
std::optional<std::int64_t> digits_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus, so the sign is tested apart.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// Reads "30", "29.97" or "30000/1001" with one optional leading sign, and returns a reduced
// fraction with a positive denominator. A sign anywhere else, as in "30/-1", gives nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_rate(std::string_view raw) {
  std::string t = text::strip(raw);
  std::string_view s = t;
  std::int64_t sign = 1;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  std::int64_t num = 0, den = 1;
  if (std::size_t slash = s.find('/'); slash != std::string_view::npos) {
    auto n = digits_value(s.substr(0, slash));
    auto d = digits_value(s.substr(slash + 1));
    // A zero denominator has no value as a rate, so "0/0" gives nullopt.
    if (!n || !d || *d == 0) return std::nullopt;
    num = *n;
    den = *d;
  } else if (std::size_t dot = s.find('.'); dot != std::string_view::npos) {
    std::string_view whole = s.substr(0, dot), frac = s.substr(dot + 1);
    // A lone "." is refused, while ".5" and "5." pass because the empty side counts as 0.
    if ((whole.empty() && frac.empty()) || frac.size() > 15) return std::nullopt;
    auto w = whole.empty() ? std::optional<std::int64_t>(0) : digits_value(whole);
    auto f = frac.empty() ? std::optional<std::int64_t>(0) : digits_value(frac);
    if (!w || !f || *w > 1000000000) return std::nullopt;
    den = 1;
    // One factor of ten per decimal: "12.50" gives den 100 and num 1250, which the reduction below
    // turns into 25/2.
    for (std::size_t i = 0; i < frac.size(); ++i) den *= 10;
    num = *w * den + *f;
  } else {
    auto n = digits_value(s);
    if (!n) return std::nullopt;
    num = *n;
  }
  // Brings equal rates to one form, so callers can compare the parts directly: 60/2 becomes 30/1,
  // and 0/25 becomes 0/1.
  std::int64_t g = std::gcd(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
  return std::make_pair(sign * num, den);
}

std::pair<std::int64_t, std::string> _probe_video_contract(const std::string& video_path) {
  json::Json stream =
      probe_first_video_stream(video_path, {"-show_entries", "stream=nb_frames,avg_frame_rate,r_frame_rate"});
  std::string rate = text_member(stream, "avg_frame_rate");
  // r_frame_rate is used when avg_frame_rate is absent, empty or not text.
  if (rate.empty()) rate = text_member(stream, "r_frame_rate");
  if (rate.empty()) rate = "0/0";
  std::optional<std::int64_t> frames;
  if (stream.contains("nb_frames") && !(stream["nb_frames"].is_string() && stream["nb_frames"] == "N/A")) {
    frames = count_of(stream["nb_frames"]);
  }
  if (!frames) {
    // Counting makes FFprobe go through the whole stream, which is slow on long videos, so it runs
    // as a fallback.
    json::Json counted = probe_first_video_stream(video_path, {"-count_frames", "-show_entries", "stream=nb_read_frames"});
    frames = counted.contains("nb_read_frames") ? count_of(counted["nb_read_frames"]) : std::nullopt;
    if (!frames) throw std::runtime_error("无法核验视频帧数: nb_read_frames unavailable");
  }
  return {*frames, rate};
}

void _assert_exact_video_contract(const std::string& video_path, std::int64_t target_frames, int fps) {
  auto [frames, rate_text] = _probe_video_contract(video_path);
  // A rate that does not parse becomes 0/1, which cannot equal a non-zero fps and so leads to the
  // error.
  auto rate = parse_rate(rate_text).value_or(std::make_pair<std::int64_t, std::int64_t>(0, 1));
  // The denominator must be 1 after reduction: for fps 30, "60/2" passes and "30000/1001" fails.
  if (frames == target_frames && rate.first == fps && rate.second == 1) return;
  throw std::runtime_error("视频帧契约不一致: expected=" + std::to_string(target_frames) + "@" + std::to_string(fps) +
                           "/1, actual=" + std::to_string(frames) + "@" + rate_text);
}

}  // namespace qvn::interpolation
