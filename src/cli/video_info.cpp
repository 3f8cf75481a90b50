/*
 * Runs FFprobe and FFmpeg as child processes and turns the outcome into JSON objects. Analysis
 * passes the child's output through a UTF-8 check and the JSON parser to a mapping that picks the
 * first video and the first audio stream. The helpers report trouble by throwing a message that
 * names the key or the place. The two functions that start a process catch std::exception and put
 * its text into the error object, while the mapping lets its exceptions through to the caller.
 * Transcoding writes to a pending file, which takes the output's place at commit.
 */
#include "cli/video_info.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "base/numbers.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/debug_log.h"

namespace qvn::cli {

namespace {

using json::Json;

Json failure(const std::string& error) {
  Json result = Json::object();
  result["success"] = false;
  result["error"] = error;
  return result;
}

// The result refers into the object passed in, so that object must outlive it. The type check
// comes first so that an array or null is reported as the wrong type and not as a missing member.
const Json& member(const Json& object, const char* key, const char* where) {
  if (!object.is_object()) throw std::runtime_error(fmt::format("{} is not an object", where));
  auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(fmt::format("missing member '{}' in {}", key, where));
  return *it;
}

// Python's int() of a decoded JSON value.
std::int64_t to_int(const Json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned first: the library counts unsigned values as integers too.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 throws here, where a plain cast would turn
    // it negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::runtime_error(fmt::format("'{}' is out of range", key));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting NaN, infinity or a double beyond the int64 range is undefined behaviour, so these
    // throw first. The bound lies a little under 2^63 (about 9.223e18), so the few values between
    // the two are refused as well.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw std::runtime_error(fmt::format("'{}' cannot be converted to an integer: {}", key, json::dumps(v)));
    }
    // Drops the fraction towards zero, as Python does: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    // The text "360" gives 360. Text that does not parse falls through to the throw below, as
    // null, arrays and objects do.
    if (auto n = num::parse_int(v.get<std::string>())) return *n;
  }
  throw std::runtime_error(fmt::format("'{}' is not an integer: {}", key, json::dumps(v)));
}

// Python's float() of a decoded JSON value.
double to_float(const Json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    // A duration arrives as text such as "12.500000", which gives 12.5; "N/A" does not parse and
    // reaches the throw.
    if (auto x = num::parse_float(v.get<std::string>())) return *x;
  }
  throw std::runtime_error(fmt::format("'{}' is not a number: {}", key, json::dumps(v)));
}

// The first stream of the kind, in FFprobe's order; every stream passed on
// the way must say what kind it is.
const Json* first_stream(const Json& streams, const char* kind) {
  for (const Json& s : streams) {
    const Json& type = member(s, "codec_type", "a stream");
    // A codec_type that is present but not a string counts as no match and does not throw. The
    // returned pointer refers into the array, so the probe must stay alive while it is used.
    if (type.is_string() && type.get<std::string>() == kind) return &s;
  }
  return nullptr;
}

}  // namespace

// Both top-level members are required even when they hold nothing: empty streams and an empty
// format give duration 0.0, a size of 0 by 0 and null codecs.
Json video_info_from_probe(const Json& probe) {
  const Json& streams = member(probe, "streams", "the probe");
  if (!streams.is_array()) throw std::runtime_error("'streams' is not an array");
  const Json& format = member(probe, "format", "the probe");
  if (!format.is_object()) throw std::runtime_error("'format' is not an object");
  const Json* video = first_stream(streams, "video");
  const Json* audio = first_stream(streams, "audio");

  Json info = Json::object();
  auto duration = format.find("duration");
  // An absent duration becomes 0.0, but one that is present and does not convert throws.
  info["duration"] = duration == format.end() ? 0.0 : to_float(*duration, "duration");
  // Once a video stream is found, its width, height and codec_name are mandatory; the zeros stand
  // for no video stream at all.
  info["width"] = video ? to_int(member(*video, "width", "the video stream"), "width") : 0;
  info["height"] = video ? to_int(member(*video, "height", "the video stream"), "height") : 0;
  info["video_codec"] = video ? member(*video, "codec_name", "the video stream") : Json(nullptr);
  info["audio_codec"] = audio ? member(*audio, "codec_name", "the audio stream") : Json(nullptr);
  return info;
}

Json analyze_video(const std::optional<std::string>& file_path, const std::string& ffprobe_exe) {
  try {
    if (!file_path) throw std::runtime_error("no input file given");
    proc::Options options;
    // Keeps the error stream apart, because r.output is parsed as JSON below.
    options.output = proc::Output::Separate;
    proc::Result r = proc::run(
        {ffprobe_exe, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
         paths::media_arg(*file_path)},
        options);
    if (!r.ok()) throw std::runtime_error(proc::exit_description(ffprobe_exe, r));
    if (!text::is_valid_utf8(r.output)) throw std::runtime_error("ffprobe output is not valid UTF-8");
    Json probe = json::parse(r.output);
    Json result = Json::object();
    result["success"] = true;
    // If the mapping throws, the half-built result is dropped and the catch returns a failure
    // object, so success is not reported without info.
    result["info"] = video_info_from_probe(probe);
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

Json transcode_video(const std::optional<std::string>& input_path, const std::optional<std::string>& output_path,
                     const std::string& ffmpeg_exe) {
  try {
    // The log line comes before the checks, so an absent path has to be spelled out here instead
    // of dereferenced.
    debug_log(fmt::format("Transcoding {} to {} (H.264)...", input_path ? *input_path : "None",
                          output_path ? *output_path : "None"));
    if (!input_path) throw std::runtime_error("no input file given");
    if (!output_path) throw std::runtime_error("no output file given");
    // FFmpeg reading the file that its output replaces would destroy the source.
    if (outfile::same_file(*input_path, *output_path)) {
      throw std::runtime_error(fmt::format(
          "the output '{}' is the input file itself; transcoding would overwrite its own source, choose another "
          "output path",
          *output_path));
    }
    outfile::PendingOutput out(*output_path);
    proc::Options options;
    options.output = proc::Output::Discard;
    // Without -f, FFmpeg picks the container from the extension of the file it writes, so the
    // temporary name has to carry the output's extension.
    proc::Result r = proc::run({ffmpeg_exe, "-y", "-i", paths::media_arg(*input_path), "-c:v", "libx264", "-preset",
                                "veryfast", "-crf", "23", "-c:a", "aac", "-b:a", "128k",
                                paths::media_arg(out.temp_path().string())},
                               options);
    if (!r.ok()) throw std::runtime_error(proc::exit_description(ffmpeg_exe, r));
    // Must stay below the exit status check, or a broken encode would take the place of the
    // output.
    out.commit();
    Json result = Json::object();
    result["success"] = true;
    result["output"] = *output_path;
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace qvn::cli
