/*
 * Runs ffprobe on a media file and reads the duration from its JSON report. probe_media gives the
 * whole report, from which format_duration takes the container's value, while get_audio_duration
 * prefers the first audio stream. The helpers throw on a failed run or an unexpected shape, and
 * get_audio_duration turns that into a printed line and nullopt.
 */
#include "runtime/media_probe.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "base/console.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"

namespace qvn::runtime {

namespace {

using json::Json;

// The result refers into object, which must outlive it. A missing name throws and is not added.
const Json& member(const Json& object, const char* name) {
  if (!object.is_object()) throw std::runtime_error(std::string("expected an object holding '") + name + "'");
  auto it = object.find(name);
  if (it == object.end()) throw std::runtime_error(std::string("missing '") + name + "'");
  return *it;
}

double duration_of(const Json& holder) {
  const Json& d = member(holder, "duration");
  // ffprobe writes durations as text, such as "12.500000"; a plain number is accepted too.
  if (d.is_number()) return d.get<double>();
  if (d.is_string()) {
    if (auto v = num::parse_float(d.get<std::string>())) return *v;
    throw std::runtime_error("could not convert duration to float: '" + d.get<std::string>() + "'");
  }
  throw std::runtime_error("duration is not a number");
}

double probe(std::string_view file_path, const std::string& ffprobe) {
  Json info = probe_media(file_path, ffprobe);
  const Json& streams = member(info, "streams");
  if (!streams.is_array()) throw std::runtime_error("'streams' is not a list");
  for (const Json& stream : streams) {
    const Json& type = member(stream, "codec_type");
    // The first audio stream decides. If it has no duration, duration_of throws; the format entry
    // below serves only reports without an audio stream.
    if (type.is_string() && type.get<std::string>() == "audio") return duration_of(stream);
  }
  return duration_of(member(info, "format"));
}

}  // namespace

Json probe_media(std::string_view file_path, const std::string& ffprobe) {
  proc::Options options;
  // The output is parsed as JSON below, so ffprobe's messages must not be mixed into it.
  options.output = proc::Output::Separate;
  proc::Result r = proc::run({ffprobe, "-show_format", "-show_streams", "-of", "json", paths::media_arg(file_path)},
                             options);
  if (r.status != 0) throw std::runtime_error("ffprobe error (see stderr output for detail)");
  return json::parse(r.output);
}

double format_duration(const Json& probe) { return duration_of(member(probe, "format")); }

std::optional<double> get_audio_duration(std::string_view file_path, const std::string& ffprobe) {
  try {
    return probe(file_path, ffprobe);
  } catch (const std::exception& e) {
    console::print_line(std::string("Error probing audio: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace qvn::runtime
