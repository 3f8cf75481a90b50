/*
 * Runs one speech recognition action and turns its outcome into the JSON result. A run with a
 * local configuration uses the user's own service, any other goes through run_asr; both pass a
 * successful outcome through shape(), and standard exceptions become a result instead of leaving
 * the action. On the local path the client lives in the run object while it works and is taken out
 * again before the action ends.
 */
#include "asr/asr_service.h"

#include <exception>
#include <optional>
#include <string>

#include "asr/recognition.h"
#include "base/console.h"
#include "cli/failure_text.h"
#include "local_providers/errors.h"
#include "local_providers/openai_compatible.h"
#include "local_providers/transcription.h"
#include "local_providers/workflows.h"

namespace qvn::asr {

namespace {

// An absent option becomes null, so its key is still present in the arguments.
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
    // These paths are in every result of this form, as null when missing. Other keys are dropped,
    // so a new one must be added here to get through.
    for (const char* key : {"bgm_path", "vocals_path", "original_audio_path"}) {
      r[key] = outcome.contains(key) ? outcome[key] : json::Json(nullptr);
    }
    return r;
  }
  return failure("ASR failed");
}

// The user's own transcription service: the audio prepared (the client is
// made only once that succeeded), the segments, and the stems' paths when
// vocals were separated. The client is closed here on every path.
json::Json run_local_asr(cli::ActionRun& run) {
  const cli::CliOptions& args = run.args;
  // Moving the pointer out leaves the run without a client, so a call before one was made, or a
  // second call, does nothing.
  auto close_client = [&run] {
    if (auto client = std::move(run.local_provider)) client->close();
  };
  try {
    auto [audio, metadata] = local_providers::prepare_local_asr_audio(
        args.input.value_or(""), args.output, cli::is_true(args.vocal_separation), cli::is_true(args.vocal_sep_gpu));
    auto provider = std::make_unique<local_providers::LocalOpenAIProvider>(*run.local_config);
    // Taken before the move below, which empties provider but leaves the client object where it
    // is.
    local_providers::LocalOpenAIProvider& client = *provider;
    run.local_provider = std::move(provider);
    json::Json segments = local_providers::transcribe(client, audio, args.ori_lang.value_or(""));
    json::Json outcome = std::move(segments);
    // Without a vocals path the bare segments are the outcome; with one they are wrapped together
    // with all the metadata.
    const json::Json& vocals = metadata["vocals_path"];
    if (!json::is_falsy(vocals)) {
      json::Json with_stems = json::Json::object();
      with_stems["segments"] = std::move(outcome);
      for (auto& [key, value] : metadata.items()) with_stems[key] = value;
      outcome = std::move(with_stems);
    }
    json::Json result = shape(outcome);
    close_client();
    return result;
  } catch (const std::exception& e) {
    json::Json result = local_providers::local_error_result(e);
    close_client();
    return result;
  } catch (...) {
    // Whatever is not a std::exception is no result to report: close the client and let it travel
    // on.
    close_client();
    throw;
  }
}

}  // namespace

json::Json run_asr_action(cli::ActionRun& run) {
  if (run.local_config) return run_local_asr(run);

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
    // A reference, so the entries below land in options itself.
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
    // The trace goes to the error stream only; the result carries just the message.
    console::print_line(cli::failure_trace(e), console::Stream::Err);
    console::flush(console::Stream::Err);
    return failure(e.what());
  }
}

}  // namespace qvn::asr
