#include "render/render_service.h"

#include <exception>

#include "base/paths.h"
#include "render/cue_audio.h"

namespace qvn::render {

namespace {
[[noreturn]] void unavailable() { cli::subsystem_unavailable("rendering"); }

json::Json failure(const char* message) {
  json::Json result = json::Json::object();
  result["success"] = false;
  result["error"] = message;
  return result;
}
}  // namespace

json::Json run_combine_cue_audio_action(cli::ActionRun& run) {
  try {
    if (!run.args.ref) throw std::invalid_argument("缺少配音合并清单 (--ref)");
    json::Json items = json::parse_file(*run.args.ref);
    const std::string output = run.args.output.value_or("");
    CombineTools tools;
    tools.ffmpeg = run.startup.ffmpeg_exe;
    tools.ffprobe = run.startup.ffprobe_exe;
    double duration = combine_cue_audio(items, output, tools);
    json::Json result = json::Json::object();
    result["success"] = true;
    result["output"] = paths::abspath(output);
    result["duration"] = duration;
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

json::Json run_render_timeline_preview_action(cli::ActionRun&) { unavailable(); }

}  // namespace qvn::render
