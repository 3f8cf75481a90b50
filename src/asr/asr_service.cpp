#include "asr/asr_service.h"

#include <exception>
#include <optional>
#include <string>

#include "asr/recognition.h"
#include "base/console.h"
#include "cli/failure_text.h"

namespace qvn::asr {

namespace {

json::Json optional_json(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

json::Json failure(std::string message) {
  json::Json r = json::Json::object();
  r["success"] = false;
  r["error"] = std::move(message);
  return r;
}

// Only a cue array or an object with "segments" is a recognition result.
json::Json shape(const json::Json& outcome) {
  if (outcome.is_array()) return outcome;
  if (outcome.is_object() && outcome.contains("segments")) {
    json::Json r = json::Json::object();
    r["segments"] = outcome["segments"];
    for (const char* key : {"bgm_path", "vocals_path", "original_audio_path"}) {
      r[key] = outcome.contains(key) ? outcome[key] : json::Json(nullptr);
    }
    return r;
  }
  return failure("ASR failed");
}

}  // namespace

json::Json run_asr_action(cli::ActionRun& run) {
  // Recognition through the user's own service is not part of this build.
  if (run.local_config) cli::subsystem_unavailable("local speech recognition");

  const cli::CliOptions& args = run.args;
  try {
    AsrOptions options;
    options.engine = args.asr;
    options.language = optional_json(args.ori_lang);
    options.smart_format = cli::is_true(args.smart_format);
    options.utterances = cli::is_true(args.utterances);
    options.paragraphs = cli::is_true(args.paragraphs);
    options.diarize = cli::is_true(args.diarize);
    options.speaker_count = args.speaker_count;
    options.keywords = args.keywords;
    options.output_dir = args.output;
    json::Json& kwargs = options.kwargs;
    kwargs["token"] = optional_json(args.token);
    kwargs["vocal_separation"] = cli::is_true(args.vocal_separation);
    kwargs["vocal_sep_gpu"] = cli::is_true(args.vocal_sep_gpu);
    kwargs["usage_video_id"] = optional_json(args.usage_video_id);
    kwargs["usage_run_id"] = optional_json(args.usage_run_id);
    kwargs["usage_stage"] = optional_json(args.usage_stage);
    kwargs["usage_segment_id"] = optional_json(args.usage_segment_id);
    kwargs["usage_video_name"] = optional_json(args.usage_video_name);
    kwargs["usage_video_duration_sec"] =
        args.usage_video_duration_sec ? json::Json(*args.usage_video_duration_sec) : json::Json(nullptr);

    AsrSeams seams;
    seams.ffmpeg_exe = run.startup.ffmpeg_exe;
    return shape(run_asr(args.input.value_or(""), options, seams));
  } catch (const std::exception& e) {
    console::print_line(cli::failure_trace(e), console::Stream::Err);
    console::flush(console::Stream::Err);
    return failure(e.what());
  }
}

}  // namespace qvn::asr
