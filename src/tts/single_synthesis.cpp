/*
 * Turns one cue request into at most one client call. run_tts settles provider and language first,
 * so a refused language touches neither disk nor network. It then chooses the reference clip,
 * cutting one beside the output when needed, and after that the transcript that goes with it. The
 * result is packed into a SynthesisCall for the provider's client. The flags kept in Reference
 * count again after the call, when a refusal has to be blamed on the right clip.
 */
#include "tts/single_synthesis.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/console.h"
#include "base/paths.h"
#include "base/sound_file.h"
#include "tts/errors.h"
#include "tts/reference_clip.h"
#include "tts/routing.h"
#include "tts/task_fields.h"

namespace qvn::tts {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Shorter clips are lengthened by repetition for the providers that accept it.
constexpr double kMinCueClipSeconds = 0.3;

// Moves the member out and erases it, so it does not travel on to the client inside extra. The
// move comes first because erase invalidates the iterator. A missing key gives null, the same as a
// null member.
Json take(Json& extra, const char* key) {
  auto it = extra.find(key);
  if (it == extra.end()) return nullptr;
  Json value = std::move(*it);
  extra.erase(it);
  return value;
}

// The search resumes behind the inserted text: "_ref.wav" itself contains ".wav" and would
// otherwise be matched again without end. from must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

struct Reference {
  std::optional<std::string> clip;
  bool fixed = false;           // the project's fixed reference is the clip
  bool override_given = false;  // the caller offered one, found or not
};

}  // namespace

// A failed file_size returns the largest value of its type, which passes the size test, so ec has
// to be checked last.
bool is_usable_fixed_reference(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 1000 && !ec;
}

std::string cue_reference_path(const std::string& output_path) {
  // Only the file name: a folder named "takes.wav.d" stays what it is.
  const std::size_t slash = output_path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string name = output_path.substr(name_at);
  const std::string original = name;
  replace_all(name, ".wav", "_ref.wav");
  replace_all(name, ".mp3", "_ref.wav");
  // Never the output itself.
  if (name == original) name += "_ref.wav";
  return output_path.substr(0, name_at) + name;
}

bool run_tts(TtsRequest request, const ClientSeams& seams) {
  const std::string language =
      request.language && !request.language->empty() ? *request.language : std::string("English");
  const std::string service = request.service.value_or("");
  const TtsProvider provider = resolve_tts_service(service);
  if (provider == TtsProvider::IndexTTS2 && !is_supported_tts_language(language)) {
    console::print_line_flushed("❌ IndexTTS2 only supports Chinese and English target languages.");
    return false;
  }
  if (provider == TtsProvider::VClone && !is_vclone_supported_language(language)) {
    console::print_line_flushed("❌ VClone does not support this target language. Use the premium tier instead.");
    return false;
  }

  Json& extra = request.extra;
  // The lookups by key below need an object, so null or an array counts as no extras.
  if (!extra.is_object()) extra = Json::object();
  std::string override_path = text_or_empty(take(extra, "ref_audio_override"));
  const Json voice_cache_key = take(extra, "voice_cache_key");

  Reference ref;
  // Recorded before the fixed path replaces override_path, and whether or not the file exists: a
  // too-short refusal after a missing override is still rethrown as it came.
  ref.override_given = !override_path.empty();
  if (request.fixed_reference_audio && !request.fixed_reference_audio->empty()) {
    const std::string fixed = paths::abspath(*request.fixed_reference_audio);
    if (!is_usable_fixed_reference(fixed)) throw FixedReferenceAudioInvalidError(std::string(FIXED_REFERENCE_AUDIO_INVALID_ERROR));
    override_path = fixed;
    ref.fixed = true;
  }

  std::error_code ec;
  // A missing override is no error; the cue's own clip is cut instead. The start is tested for
  // null, not for zero, so a cue at 0 s gets its clip.
  if (!override_path.empty() && fs::exists(override_path, ec)) {
    ref.clip = override_path;
  } else if (!request.output_path.empty() && request.original_video_path && !request.original_video_path->empty() &&
             !request.start.is_null() && !request.duration.is_null()) {
    // The clip goes beside the output, whose folder may not exist yet.
    try {
      fs::create_directories(paths::dirname(paths::abspath(request.output_path)));
    } catch (const std::exception& e) {
      console::print_line_flushed(std::string("[TTS] run_tts exception: ") + e.what());
      return false;
    }
    const std::string clip_path = cue_reference_path(request.output_path);
    if (extract_reference_audio(*request.original_video_path, request.start, request.duration, clip_path)) {
      if (provider == TtsProvider::VClone) {
        // Only the cue's own speech counts: a short clip is refused upstream
        // anyway, so it costs no request.
        double seconds = 0.0;
        try {
          seconds = sound::duration_seconds(clip_path);
        } catch (const std::exception&) {
          seconds = 0.0;
        }
        // The 0.01 s margin lets a clip just under the minimum through: 4.995 gives 5.005 and
        // passes, 4.97 gives 4.98 and stops here. An unreadable clip counts as 0 s and stops too.
        if (seconds + 0.01 < VCLONE_MIN_REFERENCE_SECONDS) {
          console::print_line_flushed(fmt::format(
              "[VClone] cue has only {:.1f}s real reference speech; skipping a deterministic provider rejection",
              seconds));
          if (request.raise_reference_too_short_after_retry) {
            throw ReferenceRejectedTooShortAfterRetryError(
                fmt::format("real reference duration {:.1f}s is below {:.1f}s", seconds, VCLONE_MIN_REFERENCE_SECONDS));
          }
          return false;
        }
        ref.clip = clip_path;
      } else if (ensure_reference_min_duration(clip_path, Json(kMinCueClipSeconds))) {
        ref.clip = clip_path;
      }
    }
  }

  std::string transcript;
  const Json prompt_text = take(extra, "prompt_text");
  // A fixed reference gets no transcript, because none of these texts is known to be what it says.
  if (!ref.fixed) {
    transcript = text_or_empty(prompt_text);
    if (transcript.empty()) transcript = text_or_empty(extra.value("reference_text", Json()));
    if (transcript.empty()) transcript = request.text;
  }

  try {
    // Caught by the last handler below, so an empty path becomes a printed line and false.
    if (request.output_path.empty()) throw std::invalid_argument("no output path given");
    SynthesisCall call;
    call.text = request.text;
    call.output_path = request.output_path;
    call.prompt_audio_path = ref.clip;
    call.language = language;
    call.extra = std::move(extra);
    switch (provider) {
      case TtsProvider::VClone:
        call.voice_cache_key = voice_cache_key;
        return run_vclone_tts(call, seams);
      case TtsProvider::ElevenLabs:
        call.prompt_text = transcript;
        call.model_id = elevenlabs_model_for_service(service);
        return run_elevenlabs_tts(call, seams);
      case TtsProvider::IndexTTS2:
        call.prompt_text = transcript;
        return run_indextts2_tts(call, seams);
    }
    return false;
  } catch (const QuotaExceededError&) {
    // Handlers are tried in order, so the specific ones must stay ahead of std::exception, which
    // ends in false.
    throw;
  } catch (const ReferenceRejectedTooShortError& e) {
    // fixed is tested first because an override may have been given as well. What is thrown here
    // leaves run_tts, since sibling handlers do not catch it.
    if (ref.fixed) throw FixedReferenceAudioRejectedError(e.what(), std::current_exception());
    if (ref.override_given) throw;
    console::print_line_flushed(
        "[VClone] cue-local reference rejected as too short; identical/repeated audio will not be retried.");
    if (request.raise_reference_too_short_after_retry) {
      throw ReferenceRejectedTooShortAfterRetryError(e.what(), std::current_exception());
    }
    return false;
  } catch (const std::exception& e) {
    console::print_line_flushed(std::string("[TTS] run_tts exception: ") + e.what());
    return false;
  }
}

}  // namespace qvn::tts
