// The local recognition and synthesis workflows: the audio a local
// transcription service receives, one cue synthesised by the user's
// clone-speech service, and a whole batch of cues on a small pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "local_providers/config.h"

namespace qvn::local_providers {

// What the recognition preparation runs; defaults are the real tools.
struct AsrAudioSeams {
  std::string ffmpeg_exe;  // empty: runtime::get_ffmpeg_exe() at each use
  // (audio, folder, use_gpu) -> SeparationResult; empty: vocal::separate_vocals.
  std::function<json::Json(const std::string&, const std::string&, bool)> separate;
  Clock* clock = nullptr;  // the cache lock's polling; null: the system clock
  double lock_timeout = 60;
};

// The media file of a local recognition as the audio to send: a video's
// audio track as a cached 128 kb/s AAC copy ("local_asr_<key>.m4a" in
// <output_dir>/.cache, or <tmp>/Quorvane/asr_cache), extracted under a
// temporary name and renamed into place under the cache's file lock; any
// other file unchanged; with vocal_separation the vocal stem. Returns the
// path and {"bgm_path", "vocals_path", "original_audio_path"}. Refusals are
// LOCAL_INPUT_INVALID; file-system failures pass unchanged.
std::pair<std::string, json::Json> prepare_local_asr_audio(const std::string& input_path,
                                                           const std::optional<std::string>& output_dir,
                                                           bool vocal_separation = false, bool vocal_sep_gpu = true,
                                                           const AsrAudioSeams& seams = {});

// The cache entry name of a video: "local_asr_" + the first 24 hex digits
// of SHA-256("<real path>|<size>|<mtime ns>") + ".m4a".
std::string local_asr_cache_name(const std::string& video_path);

// The reference clip cut from the source for one cue: nullopt (nothing
// extracted) without a source, start or positive duration; else the clip,
// "<output without extension>_local_ref.wav" beside the output, or with
// unique_clip a new file "<that stem>_local_ref.<random>.wav" there (removed
// again when the cut fails). Throws LOCAL_INPUT_INVALID when the cut fails.
std::optional<std::string> extract_local_reference_audio(const std::optional<std::string>& input_path,
                                                         const std::string& output_path,
                                                         std::optional<double> start,
                                                         std::optional<double> duration, bool unique_clip = false);

// The name the service receives for a cue's clip: the output's file name
// without its extension, then "_local_ref.wav".
std::string local_reference_name(const std::string& output_path);

struct SingleTtsRequest {
  std::string text;
  std::string output_path;
  std::string language;
  std::optional<std::string> input_path;
  std::optional<double> start;
  std::optional<double> duration;
  std::string prompt_text;
  std::optional<std::string> fixed_reference_audio;
};

// One cue through the clone-speech service into output_path (converted by
// FFmpeg when the service's format differs from the output's extension).
// Returns normally only with the file complete; every temporary and the
// clip it cut are gone afterwards, whichever way it ends.
void run_local_single_tts(const LocalProviderConfig& config, const SingleTtsRequest& request);

struct BatchTtsRequest {
  json::Json tasks = json::Json::array();
  std::optional<std::string> input_path;
  std::string output_dir;
  std::string default_language;
  std::string progress_tag;
  std::optional<std::string> fixed_reference_audio;
};

// Every task on min(max_concurrency, tasks) threads, one "[PARTIAL] "
// record and one "[PROGRESS] " line per finished cue; returns the records
// in task order.
json::Json run_local_batch_tts(const LocalProviderConfig& config, const BatchTtsRequest& request);

namespace detail {

// What a batch task asks of its cue, before anything is converted.
struct CuePlan {
  json::Json index;         // "index" (even null), else "original_index", else the position
  std::string output_path;  // "output_path", else "path", else <output_dir>/dub_<index>.wav
  std::optional<json::Json> start;     // none when absent or null
  std::optional<json::Json> duration;  // given, else end - start when both read as numbers
  std::optional<std::string> reference;  // the batch's fixed reference, none for "selected-original"
};
CuePlan plan_cue(const json::Json& task, std::size_t position, const BatchTtsRequest& batch);

}  // namespace detail

}  // namespace qvn::local_providers
