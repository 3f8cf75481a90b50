/*
 * Adapts parsed command-line options to the cue audio mixer and the timeline preview builder, and
 * shapes their results as JSON objects with a "success" member. Standard exceptions thrown by that
 * work become an object with "success" false and the message under "error"; in the preview action,
 * reading the segment file stands outside that conversion.
 */
#include "render/render_service.h"

#include <exception>

#include "base/paths.h"
#include "advanced/timeline_preview.h"
#include "render/cue_audio.h"
#include "render/merge_action.h"

namespace qvn::render {

namespace {
json::Json failure(const std::string& message) {
  json::Json result = json::Json::object();
  result["success"] = false;
  result["error"] = message;
  return result;
}
}  // namespace

json::Json run_combine_cue_audio_action(cli::ActionRun& run) {
  try {
    // Thrown inside the try, so a missing list is returned as a failure object and does not reach
    // the caller as an exception.
    if (!run.args.ref) throw std::invalid_argument("缺少配音合并清单 (--ref)");
    json::Json items = json::parse_file(*run.args.ref);
    const std::string output = run.args.output.value_or("");
    CombineTools tools;
    tools.ffmpeg = run.startup.ffmpeg_exe;
    tools.ffprobe = run.startup.ffprobe_exe;
    double duration = combine_cue_audio(items, output, tools);
    json::Json result = json::Json::object();
    result["success"] = true;
    // The mixer gets the path as given; only the reported one is made absolute.
    result["output"] = paths::abspath(output);
    result["duration"] = duration;
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

json::Json run_render_timeline_preview_action(cli::ActionRun& run) {
  const cli::CliOptions& args = run.args;
  // Reading the segment file is outside the handler's own failures: a
  // missing or undecodable file reaches the dispatcher's catch-all.
  if (!args.ref) throw std::runtime_error("no segment file given (--ref)");
  json::Json segments = json::parse_file(*args.ref);
  try {
    json::Json preview = advanced::build_render_timeline_preview(
        args.input.value_or(""), segments, args.strategy, dubbing_volume(args.tts_volume), args.prepared_cache);
    json::Json result = json::Json::object();
    result["success"] = true;
    // Copied after "success" is set, so a preview member of that name would replace it.
    for (auto& [key, value] : preview.items()) result[key] = std::move(value);
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace qvn::render
