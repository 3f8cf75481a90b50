// Exact time of videos: how long a source's picture lasts, and proof that a
// produced file holds exactly the planned frames at an exact integer rate.
// Frame counts come from the container's count or from decoding, never
// from a rounded duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "render/ffmpeg_runner.h"

namespace qvn::advanced {

// A reduced fraction read from FFprobe's rate and time-base texts ("30/1",
// "30000/1001", "1/30000"), a plain integer or a decimal ("2.5", "1e3").
struct Rational {
  std::int64_t num = 0;
  std::int64_t den = 1;  // > 0
  bool operator==(const Rational&) const = default;
};
// Throws std::invalid_argument for text of another form (or too large) and
// std::domain_error ("division by zero") for a zero denominator.
Rational parse_rational(std::string_view text);

// The seconds of the source's picture from FFprobe's -show_format
// -show_streams JSON: the first video stream's "duration", its "DURATION"
// tag (h:m:s), "duration_ts" x "time_base", "nb_frames" / "avg_frame_rate",
// then the container's "duration". Throws std::runtime_error
// "无法读取源视频时长" when none is positive, std::invalid_argument when the
// container duration is text that is no number.
double source_duration_from_probe(const json::Json& probe);

// The same, probing video_path (as given) with FFprobe; FFprobe's failure
// propagates as render::probe_media reports it.
double _probe_source_video_duration(const std::string& video_path,
                                    const std::string& ffprobe = render::ffprobe_exe());

struct VideoContract {
  std::int64_t frames = 0;
  std::string fps;  // FFprobe's rate text as printed, "0/0" when none
  bool operator==(const VideoContract&) const = default;
};

// The first video stream's frame count and rate: the header's "nb_frames"
// unless it is missing or "N/A", else a second, counting run. Throws
// std::runtime_error "无法核验视频帧数: " + FFprobe's error text, or
// "无法核验视频帧数: 缺少视频流"; a count that is no integer throws
// std::invalid_argument.
VideoContract _probe_video_contract(const std::string& video_path,
                                    const std::string& ffprobe = render::ffprobe_exe());

// Returns when video_path holds exactly target_frames frames at exactly
// fps/1; otherwise throws std::runtime_error
// "视频帧契约不一致: expected=<target>@<fps>/1, actual=<frames>@<rate text>".
void _assert_exact_video_contract(const std::string& video_path, std::int64_t target_frames,
                                  std::int64_t fps = 30, const std::string& ffprobe = render::ffprobe_exe());

}  // namespace qvn::advanced
