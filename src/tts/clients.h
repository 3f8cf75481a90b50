// The three cloud synthesis clients. Each synthesises one cue through its
// TTS proxy, cloning the voice of a reference clip, and leaves the cue's
// 24 kHz mono WAV at the output path. They answer with a boolean after
// printing their reason; only QuotaExceededError (all three),
// ReferenceRejectedTooShortError (voice clone) and a failure to create the
// output folder reach the caller. Only the voice-clone client retries.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "runtime/cloud_manager.h"

namespace qvn::tts {

inline constexpr double INDEXTTS2_TIMEOUT_SECONDS = 600;
inline constexpr double ELEVENLABS_TIMEOUT_SECONDS = 900;
inline constexpr double VCLONE_TIMEOUT_SECONDS = 900;
inline constexpr int VCLONE_ATTEMPTS = 3;

// Where a client looks things up and how it waits; the defaults are the
// process's own. Tests point these at fakes.
struct ClientSeams {
  const runtime::CloudManager* cloud = nullptr;  // null: runtime::cloud_manager()
  Clock* clock = nullptr;                        // voice-clone pauses; null: the system clock
  std::optional<double> timeout_seconds;         // connect and read; unset: the provider's
};

// One cue for a client.
struct SynthesisCall {
  std::string text;         // sent unchanged as target_text
  std::string output_path;  // the cue's WAV
  std::optional<std::string> prompt_audio_path;  // the reference clip
  std::optional<std::string> prompt_text;        // its transcript (IndexTTS2, ElevenLabs)
  std::string language = "English";              // sent as language and target_lang
  std::optional<std::string> model_id;           // ElevenLabs only
  json::Json voice_cache_key;                    // voice clone only; sent as text when truthy
  // Further named values; only the usage members are read from them.
  json::Json extra = json::Json::object();
};

bool run_indextts2_tts(const SynthesisCall& call, const ClientSeams& seams = {});
bool run_elevenlabs_tts(const SynthesisCall& call, const ClientSeams& seams = {});
// Up to VCLONE_ATTEMPTS requests on 408, 429, 500, 502, 503, 504 and 530,
// pausing 1.2 s, then 2.4 s; a too-short refusal is raised at once.
bool run_vclone_tts(const SynthesisCall& call, const ClientSeams& seams = {});

}  // namespace qvn::tts
