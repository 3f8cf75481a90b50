// One cue through one cloud synthesis client: the provider from the
// service alias, a language gate, the reference clip (the fixed project
// reference, a caller's override, or a clip cut from the cue's own span),
// and the reference refusals turned into the error that says whose
// reference failed.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "tts/clients.h"

namespace qvn::tts {

struct TtsRequest {
  std::string text;
  std::string output_path;              // a ".wav" path; also names the cue's own clip
  std::optional<std::string> service;   // none: IndexTTS2
  std::optional<std::string> language;  // none or empty: "English"
  json::Json start;                     // seconds, null for none; 0 counts
  json::Json duration;                  // seconds, null for none
  std::optional<std::string> original_video_path;
  std::optional<std::string> fixed_reference_audio;
  bool raise_reference_too_short_after_retry = false;
  // Further named values. ref_audio_override, voice_cache_key and
  // prompt_text are taken out; reference_text is read; everything else
  // reaches the client (which reads only the usage members).
  json::Json extra = json::Json::object();
};

// True when the cue's WAV was written. Every other failure is a printed
// line and false, except QuotaExceededError, FixedReferenceAudioInvalidError,
// FixedReferenceAudioRejectedError, ReferenceRejectedTooShortError (an
// override was refused) and ReferenceRejectedTooShortAfterRetryError (the
// cue's own clip, when the request asks for it), which are thrown.
bool run_tts(TtsRequest request, const ClientSeams& seams = {});

// A fixed project reference must be a regular file of more than 1000 bytes.
bool is_usable_fixed_reference(const std::string& path);

// The cue's own clip beside the output: ".wav", then ".mp3", in the file
// name replaced by "_ref.wav" ("dub_3.wav" gives "dub_3_ref.wav").
std::string cue_reference_path(const std::string& output_path);

}  // namespace qvn::tts
