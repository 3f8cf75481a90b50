// The work on one cue of a batch: its index, file, span, language and
// transcript, the reference it is cloned from, the synthesis with one
// rebuild of a refused speaker reference, and its result.
#include <fmt/format.h>

#include <stdexcept>

#include "base/console.h"
#include "base/paths.h"
#include "base/sound_file.h"
#include "base/text.h"
#include "tts/batch_run.h"
#include "tts/errors.h"
#include "tts/single_synthesis.h"
#include "tts/task_fields.h"

namespace qvn::tts {

using json::Json;

namespace {

// A billing segment id is cut to this many characters.
constexpr std::size_t kSegmentIdChars = 128;

// A path member: "" when missing or empty; anything else must be text.
std::string path_member(const Json& task, const char* key) {
  // The falsy test comes first because a null would otherwise fail the string check below and
  // throw.
  const Json value = member(task, key);
  if (json::is_falsy(value)) return {};
  if (!value.is_string()) throw std::invalid_argument(fmt::format("task {} must be a string", key));
  return value.get<std::string>();
}

// Without a code the "code" member is left out, not set to null. The index goes in as the JSON
// value it came as, so a number stays a number.
Json failure(const Json& index, std::optional<std::string_view> code, std::string_view error) {
  Json r = Json::object();
  r["success"] = false;
  r["index"] = index;
  if (code) r["code"] = *code;
  r["error"] = error;
  return r;
}

}  // namespace

// Trims the run id, not the suffix, to keep within the limit. With a run id of 200 characters and
// index "7", the suffix ":segment:7" takes 10, so the run id keeps 118 and the whole comes to 128.
std::string usage_segment_id(const std::string& run_id, const std::string& index_text) {
  // The cue's index survives the cut, so two cues never share a segment id.
  const std::string suffix = ":segment:" + index_text;
  const std::size_t suffix_chars = text::length(suffix);
  // Guards the unsigned subtraction below, which would wrap for a suffix over the limit. It
  // applies once the index text has 119 characters, as ":segment:" adds 9.
  if (suffix_chars >= kSegmentIdChars) return text::cut(run_id + suffix, kSegmentIdChars);
  return text::cut(run_id, kSegmentIdChars - suffix_chars) + suffix;
}

// Builds a fresh request on each call, so process_single can change call_kwargs after a refusal
// and call again with the same cue data.
bool BatchRun::run_with_current_kwargs(const std::string& text, const std::string& out, const std::string& lang,
                                       const Json& start, const Json& duration, const std::string& reference_text,
                                       const Json& call_kwargs) {
  TtsRequest request;
  request.text = text;
  request.output_path = out;
  request.service = request_.service;
  request.language = lang;
  request.start = start;
  request.duration = duration;
  request.original_video_path = request_.input_path;
  request.raise_reference_too_short_after_retry = true;
  request.extra = call_kwargs;
  // The fixed clip travels in its own field, so it is taken out of the extras; a null is dropped
  // without setting the field. The value has to be read before erase, which ends the iterator's
  // validity.
  if (auto it = request.extra.find("fixed_reference_audio"); it != request.extra.end()) {
    if (!it->is_null()) request.fixed_reference_audio = text_or_empty(*it);
    request.extra.erase(it);
  }
  // Written even when empty, as happens for a cue that uses the batch's fixed reference.
  request.extra["prompt_text"] = reference_text;
  return run_tts(std::move(request), seams_);
}

// Runs in a fixed order: settle the cue's identity and file, stop if its reference group is
// blocked, choose one voice source, synthesise, then map the outcome to a result. Failures handled
// here are returned through emit_result like successes. Wrongly typed text or path members throw
// std::invalid_argument to the caller instead, before a result is emitted.
Json BatchRun::process_single(std::size_t submit_idx, const Json& task) {
  const Json text_value = member(task, "text");
  if (!text_value.is_null() && !text_value.is_string()) throw std::invalid_argument("task text must be a string");
  const std::string text = text_value.is_null() ? std::string() : text_value.get<std::string>();

  // Tests for null and not for falsy, so an index of 0 is kept and does not fall through to the
  // submit position.
  Json task_index = member(task, "index");
  if (task_index.is_null()) task_index = member(task, "original_index");
  if (task_index.is_null()) {
    task_index = submit_idx;
    console::print_line_flushed(fmt::format("  task missing 'index', falling back to submit position {}", submit_idx));
  }

  // The first non-empty path wins. With neither member set, index 3 gives dub_3.wav in the batch's
  // output folder.
  std::string out = path_member(task, "output_path");
  if (out.empty()) out = path_member(task, "path");
  if (out.empty()) out = paths::join(output_dir_, "dub_" + json::py_str(task_index) + ".wav");

  const Json start = member(task, "start");
  const Json duration = cue_length(task);

  std::string lang = text_or_empty(member(task, "language"));
  if (lang.empty()) lang = text_or_empty(extra_.value("language", Json()));
  if (lang.empty()) lang = "English";

  // A cue whose group is already blocked ends here with the group's stored code and error, and no
  // synthesis is tried for it.
  const std::optional<ReferenceGroup> group = shared_reference_group(task);
  if (group) {
    if (const Blocked* blocked = blocked_group(*group)) {
      return emit_result(failure(task_index, blocked->code, blocked->error));
    }
  }

  {
    // The lock covers the progress line only. Holding it past this scope would make other users of
    // lock_ wait for the whole synthesis. The submit index counts from 0, so the first cue prints
    // as 1.
    std::lock_guard<std::mutex> lk(lock_);
    console::print_line_flushed(fmt::format("Synthesizing [{}/{}] (idx={}): '{}...' (Lang: {})", submit_idx + 1, total_,
                                            json::py_str(task_index), text::cut(text, 20), lang));
  }

  const bool selected_original = uses_selected_original(task);
  std::string reference_text;
  // The first non-empty text wins: the cue's prompt_text, the batch's prompt_text, the batch's
  // reference_text, then the cue's own text. When the batch's fixed reference is used the
  // transcript stays empty.
  if (!fixed_reference_audio_ || selected_original) {
    for (const Json& candidate : {member(task, "prompt_text"), extra_.value("prompt_text", Json()),
                                  extra_.value("reference_text", Json()), Json(text)}) {
      reference_text = text_or_empty(candidate);
      if (!reference_text.empty()) break;
    }
  }

  // A copy for this cue, so the changes below do not reach extra_. The transcript and language are
  // removed because they are passed as arguments of their own.
  Json call_kwargs = extra_;
  call_kwargs.erase("prompt_text");
  call_kwargs.erase("language");
  const Json speaker = member(task, "speaker");
  call_kwargs["speaker"] = speaker;
  // The cue's own segment id takes precedence; otherwise one is derived if there is a run id. With
  // neither, a value already in the batch extras is left as it is.
  const Json own_segment = member(task, "usage_segment_id");
  if (!json::is_falsy(own_segment)) {
    call_kwargs["usage_segment_id"] = own_segment;
  } else if (const std::string run_id = text_or_empty(call_kwargs.value("usage_run_id", Json())); !run_id.empty()) {
    call_kwargs["usage_segment_id"] = usage_segment_id(run_id, json::py_str(task_index));
  }

  // The voice sources exclude each other, in this order: the selected original, the batch's fixed
  // clip, the speaker's clip. The first case also clears overrides copied from the batch extras
  // and nulls the speaker, so none of them can replace the original.
  if (selected_original) {
    call_kwargs.erase("fixed_reference_audio");
    call_kwargs.erase("ref_audio_override");
    call_kwargs.erase("voice_cache_key");
    call_kwargs["speaker"] = nullptr;
  } else if (fixed_reference_audio_) {
    call_kwargs["fixed_reference_audio"] = *fixed_reference_audio_;
    if (service_is_vclone_) call_kwargs["voice_cache_key"] = "fixed_" + batch_voice_tag_;
  } else if (has_speaker_refs()) {
    const Json spk = speaker_group_key(speaker);
    if (const std::optional<std::string> ref_path = speaker_ref(spk)) {
      call_kwargs["ref_audio_override"] = *ref_path;
      std::string key = "spk" + speaker_tag(spk) + "_" + batch_voice_tag_;
      // A rebuilt clip needs its own cache key, or it would share the key of the clip it replaced.
      // If the tags are "A" and "b1", the key is "spkA_b1" for the first clip and "spkA_b1_r2" for
      // the rebuilt one.
      const auto rebuilt = rebuilt_ref(spk);
      if (rebuilt && *rebuilt == ref_path) key += "_r2";
      call_kwargs["voice_cache_key"] = key;
    }
  }

  bool success = false;
  std::optional<std::string> quota_error_msg;
  std::optional<std::string_view> fixed_reference_error_code;
  std::optional<std::string_view> reference_recovery_error;
  // Also sets quota_hit_, which cues reaching the check below afterwards read to fail without a
  // request. An empty exception text is replaced by the default message.
  auto on_quota = [&](const QuotaExceededError& e) {
    success = false;
    quota_error_msg = *e.what() ? std::string(e.what()) : std::string(DEFAULT_QUOTA_MESSAGE);
    quota_hit_ = true;
  };
  // Captures call_kwargs by reference, so the second attempt sends the rebuilt clip and its new
  // key.
  auto attempt = [&] { return run_with_current_kwargs(text, out, lang, start, duration, reference_text, call_kwargs); };

  if (quota_hit_) {
    quota_error_msg = std::string(DEFAULT_QUOTA_MESSAGE);
  } else {
    bool recover = false;
    // Handlers are tried from top to bottom, so the base type has to stay last; placed higher, it
    // would catch the more specific refusals and start a rebuild for them.
    try {
      success = attempt();
    } catch (const QuotaExceededError& e) {
      on_quota(e);
    } catch (const ReferenceRejectedTooShortAfterRetryError&) {
      reference_recovery_error = VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR;
    } catch (const FixedReferenceAudioRejectedError&) {
      fixed_reference_error_code = FIXED_REFERENCE_AUDIO_REJECTED_CODE;
    } catch (const FixedReferenceAudioInvalidError&) {
      fixed_reference_error_code = FIXED_REFERENCE_AUDIO_INVALID_CODE;
    } catch (const ReferenceRejectedTooShortError&) {
      // Only a per-speaker reference comes back as the base type.
      recover = true;
    }
    // The rebuild happens at most once per cue. A second refusal or a failed rebuild sets
    // reference_recovery_error and ends the work.
    if (recover) {
      const std::optional<std::string> rebuilt = rebuild_speaker_reference(speaker_group_key(speaker));
      if (rebuilt && !rebuilt->empty()) {
        call_kwargs["ref_audio_override"] = *rebuilt;
        const std::string key = text_or_empty(call_kwargs.value("voice_cache_key", Json()));
        // Gives the key the same "_r2" ending that later cues build when they find the rebuilt
        // clip. Without a key there is nothing to extend.
        if (!key.empty()) call_kwargs["voice_cache_key"] = key + "_r2";
        try {
          success = attempt();
        } catch (const QuotaExceededError& e) {
          on_quota(e);
        } catch (const ReferenceRejectedTooShortError&) {
          success = false;
          reference_recovery_error = VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR;
          console::print_line_flushed("[VClone] rebuilt reference still rejected for speaker " + label_text(speaker) +
                                      "; giving up on this task");
        }
      } else {
        reference_recovery_error = VCLONE_REFERENCE_REBUILD_FAILED_ERROR;
        console::print_line_flushed("[VClone] could not rebuild a usable reference for speaker " + label_text(speaker) +
                                    "; giving up on this task");
      }
    }
  }

  Json result;
  // The plain "Synthesis failed." without a code is left for a synthesis that returned false
  // without one of the handled exceptions.
  if (success) {
    // The duration is read back from the written file. If that throws, a synthesis that reported
    // success still becomes a failure, with the reader's message and no code.
    try {
      const double seconds = sound::duration_seconds(out);
      result = Json::object();
      result["index"] = task_index;
      result["audio_path"] = out;
      result["success"] = true;
      result["duration"] = seconds;
    } catch (const std::exception& e) {
      result = failure(task_index, std::nullopt, e.what());
    }
  } else if (quota_error_msg && !quota_error_msg->empty()) {
    result = failure(task_index, QUOTA_EXCEEDED_CODE, *quota_error_msg);
  } else if (fixed_reference_error_code) {
    result = failure(task_index, fixed_reference_error_code,
                     *fixed_reference_error_code == FIXED_REFERENCE_AUDIO_REJECTED_CODE
                         ? FIXED_REFERENCE_AUDIO_REJECTED_ERROR
                         : FIXED_REFERENCE_AUDIO_INVALID_ERROR);
  } else if (reference_recovery_error) {
    // One code serves both recovery failures; only the error text tells a second refusal from a
    // rebuild that gave no clip.
    result = failure(task_index, VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE, *reference_recovery_error);
  } else {
    result = failure(task_index, std::nullopt, "Synthesis failed.");
  }
  return emit_result(std::move(result));
}

}  // namespace qvn::tts
