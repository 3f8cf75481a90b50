/*
 * Carries out the single and batch speech actions by turning command-line options into synthesis
 * requests and their outcomes into JSON results. Both actions branch on run.local_config: when it
 * is set the request goes to the local provider and the cloud request is not built. The single
 * action maps a few exceptions to coded failures and measures the written audio on success. The
 * batch action gathers one record per result and lets summarize_batch decide the overall outcome.
 */
#include "tts/tts_service.h"

#include <stdexcept>
#include <string>

#include "local_providers/errors.h"
#include "local_providers/workflows.h"
#include "runtime/media_probe.h"
#include "tts/batch_runner.h"
#include "tts/errors.h"
#include "tts/manifest.h"
#include "tts/single_synthesis.h"

namespace qvn::tts {

using json::Json;

namespace {

// An absent option becomes JSON null, so the key is still present in the result or request.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}
Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json();
}

Json coded_failure(std::string_view code, std::string_view error) {
  Json r = Json::object();
  r["success"] = false;
  r["code"] = code;
  r["error"] = error;
  return r;
}

void add_usage(Json& extra, const cli::CliOptions& a) {
  extra["usage_video_id"] = optional_text(a.usage_video_id);
  extra["usage_run_id"] = optional_text(a.usage_run_id);
  extra["usage_stage"] = optional_text(a.usage_stage);
  extra["usage_video_name"] = optional_text(a.usage_video_name);
  extra["usage_video_duration_sec"] = optional_number(a.usage_video_duration_sec);
}

Json synthesised(const cli::CliOptions& a) {
  // The duration is measured from the output file after synthesis, so this must run once the file
  // has been written; when no duration comes back, the result carries null and still counts as a
  // success.
  const std::optional<double> seconds = runtime::get_audio_duration(a.output.value_or(""));
  Json result = Json::object();
  result["success"] = true;
  result["audio_path"] = optional_text(a.output);
  result["duration"] = optional_number(seconds);
  return result;
}

// The user's own clone-speech service; a refusal of it is the local
// failure form, anything else goes to the dispatcher.
Json run_local_single_tts(cli::ActionRun& run) {
  const cli::CliOptions& a = run.args;
  local_providers::SingleTtsRequest request;
  request.text = a.text.value_or("");
  request.output_path = a.output.value_or("");
  request.language = a.lang.value_or("");
  request.input_path = a.input;
  request.start = a.start;
  request.duration = a.duration;
  // An empty fixed reference counts as none. With a real one the prompt text is sent blank,
  // whatever the options say.
  const bool fixed = a.fixed_reference_audio && !a.fixed_reference_audio->empty();
  request.prompt_text = fixed ? std::string() : a.prompt_text.value_or("");
  request.fixed_reference_audio = a.fixed_reference_audio;
  try {
    local_providers::run_local_single_tts(*run.local_config, request);
  } catch (const local_providers::LocalProviderError& e) {
    return e.to_result();
  }
  return synthesised(a);
}

}  // namespace

Json run_single_tts_action(cli::ActionRun& run) {
  // On this route the service, strategy, speaker and usage options are not passed on.
  if (run.local_config) return run_local_single_tts(run);
  const cli::CliOptions& a = run.args;
  TtsRequest request;
  request.text = a.text.value_or("");
  request.output_path = a.output.value_or("");
  request.service = a.tts_service;
  request.language = a.lang;
  request.start = optional_number(a.start);
  request.duration = optional_number(a.duration);
  request.original_video_path = a.input;
  request.fixed_reference_audio = a.fixed_reference_audio;
  request.raise_reference_too_short_after_retry = true;
  // This refers into request, so every key has to be set before request is moved into run_tts.
  Json& extra = request.extra;
  extra["strategy"] = a.strategy;
  extra["prompt_text"] = optional_text(a.prompt_text);
  extra["speaker"] = optional_text(a.speaker);
  add_usage(extra, a);
  extra["usage_segment_id"] = optional_text(a.usage_segment_id);

  bool success = false;
  try {
    success = run_tts(std::move(request));
  } catch (const QuotaExceededError& e) {
    // An exception with an empty message would give the caller a blank error, so the default quota
    // text stands in for it.
    return coded_failure(QUOTA_EXCEEDED_CODE, *e.what() ? std::string_view(e.what()) : DEFAULT_QUOTA_MESSAGE);
  } catch (const ReferenceRejectedTooShortAfterRetryError&) {
    // This handler and the two after it answer with fixed texts and drop the exception's own
    // message, unlike the quota case.
    return coded_failure(VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE, VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR);
  } catch (const FixedReferenceAudioRejectedError&) {
    return coded_failure(FIXED_REFERENCE_AUDIO_REJECTED_CODE, FIXED_REFERENCE_AUDIO_REJECTED_ERROR);
  } catch (const FixedReferenceAudioInvalidError&) {
    return coded_failure(FIXED_REFERENCE_AUDIO_INVALID_CODE, FIXED_REFERENCE_AUDIO_INVALID_ERROR);
  }
  if (success) return synthesised(a);
  // run_tts can also fail by returning false. Such a result has neither code nor error, so callers
  // must not rely on those keys.
  Json result = Json::object();
  result["success"] = false;
  return result;
}

Json summarize_batch(std::vector<Json> results, bool local) {
  // One success is enough for the batch to succeed: three results with one good give success true,
  // success_count 1, total 3 and no error text.
  std::size_t success_count = 0;
  bool quota = false;
  for (const Json& r : results) {
    auto ok = r.find("success");
    // Only a boolean true counts as success; a missing key or a value of another type counts as a
    // failure.
    if (ok != r.end() && ok->is_boolean() && ok->get<bool>()) ++success_count;
    auto code = r.find("code");
    if (code != r.end() && code->is_string() && code->get_ref<const std::string&>() == QUOTA_EXCEEDED_CODE) {
      quota = true;
    }
  }
  Json summary = Json::object();
  summary["success"] = success_count > 0;
  // The size is taken before the move, after which the vector's contents can no longer be relied
  // on.
  const std::size_t total = results.size();
  summary["results"] = std::move(results);
  summary["success_count"] = success_count;
  summary["total"] = total;
  if (success_count == 0) {
    const Json& records = summary["results"];
    // An empty local batch has no record to quote, so it gets the general message too.
    if (local && !records.empty()) {
      // The first failed cue speaks for the whole batch (a copy: adding
      // keys to the summary moves its members).
      Json first = records.front();
      for (const Json& r : records) {
        auto ok = r.find("success");
        if (ok == r.end() || !ok->is_boolean() || !ok->get<bool>()) {
          first = r;
          break;
        }
      }
      auto error = first.find("error");
      // A missing or falsy error falls back to the fixed text, so a failed batch does not report a
      // blank reason.
      summary["error"] = error != first.end() && !json::is_falsy(*error) ? *error : Json("本地批量配音全部失败。");
      for (const char* key : {"code", "error_code", "user_detail", "http_status"}) {
        auto value = first.find(key);
        if (value != first.end() && !value->is_null()) summary[key] = *value;
      }
    } else {
      summary["error"] = "All TTS segments failed.";
    }
  }
  // This comes last so that it overrides the code copied from a local record, and the error as
  // well when nothing succeeded. After a partial success the code is set without an error.
  if (quota) {
    summary["code"] = QUOTA_EXCEEDED_CODE;
    if (success_count == 0) summary["error"] = DEFAULT_QUOTA_MESSAGE;
  }
  return summary;
}

Json run_batch_tts_action(cli::ActionRun& run) {
  const cli::CliOptions& a = run.args;
  if (!a.ref) throw std::invalid_argument("缺少批量配音清单 (--ref)");
  BatchManifest manifest = parse_batch_tts_manifest(json::parse_file(*a.ref));
  if (run.local_config) {
    local_providers::BatchTtsRequest request;
    // The reference tasks of the manifest are used only by the cloud request below.
    request.tasks = std::move(manifest.synthesis_tasks);
    request.input_path = a.input;
    request.output_dir = a.output.value_or("");
    request.default_language = a.lang.value_or("");
    request.progress_tag = a.progress_tag;
    request.fixed_reference_audio = a.fixed_reference_audio;
    Json records = local_providers::run_local_batch_tts(*run.local_config, request);
    // The local run hands back one JSON array, and the conversion throws if it is anything else.
    return summarize_batch(records.get<std::vector<Json>>(), true);
  }

  BatchRequest request;
  request.tasks = std::move(manifest.synthesis_tasks);
  request.input_path = a.input;
  request.output_dir = a.output;
  request.service = a.tts_service;
  request.batch_size = a.batch_size;
  request.reference_tasks = std::move(manifest.reference_tasks);
  request.fixed_reference_audio = a.fixed_reference_audio;
  Json& extra = request.extra;
  extra["language"] = optional_text(a.lang);
  extra["strategy"] = a.strategy;
  extra["force_serial_tts"] = cli::is_true(a.force_serial_tts);
  add_usage(extra, a);
  extra["progress_tag"] = a.progress_tag;

  std::vector<Json> results;
  // Records are kept in the order they are yielded. No exception is caught here, so a quota
  // failure reaches the summary only through a record's code.
  run_batch_tts(request, [&results](const Json& r) { results.push_back(r); });
  return summarize_batch(std::move(results), false);
}

}  // namespace qvn::tts
