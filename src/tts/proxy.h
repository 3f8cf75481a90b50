// What the three cloud TTS proxies share: where each one is, the usage
// members of a request body, the quota refusal's user message, and the
// hand-off of the MP3 reply into the cue's 24 kHz mono WAV.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "runtime/cloud_manager.h"

namespace qvn::tts {

// A proxy's base URL exactly as configured, and the Authorization header
// when a session token is set (no header without one).
struct ProxyEndpoint {
  std::string base_url;
  http::Headers headers;
};

// None when no base URL is configured. ElevenLabs and VClone fall back to
// the IndexTTS2 base with its last "/indextts2" segment replaced.
std::optional<ProxyEndpoint> indextts2_endpoint(const runtime::CloudManager& cloud = runtime::cloud_manager());
std::optional<ProxyEndpoint> elevenlabs_endpoint(const runtime::CloudManager& cloud = runtime::cloud_manager());
std::optional<ProxyEndpoint> vclone_endpoint(const runtime::CloudManager& cloud = runtime::cloud_manager());

// base with its trailing "/" removed, then "/generate".
std::string generate_url(std::string_view base_url);

// The usage members of a request body, taken from a client's further named
// values (a JSON object): nothing unless usage_video_id and usage_run_id
// are both given; then the ids, usage_segment_id, usage_stage (stage when
// not given), usage_video_name and usage_video_duration_sec, in that order.
json::Json usage_request_payload(const json::Json& extra, std::string_view stage = "tts");

// The user message of a quota refusal from its detail (the first 500
// characters of the body). Never throws.
std::string parse_quota_message(std::string_view detail);

// The temporary MP3 beside a cue's output: the output's final extension
// replaced by suffix (so a folder named "x.wav.d" or an output ending
// ".WAV" never makes the temporary the output itself).
std::string temporary_path(std::string_view output_path, std::string_view suffix);

// Converts the MP3 into a 24 kHz mono 16-bit WAV; true when the WAV exists
// afterwards and is larger than 1000 bytes. The WAV is written beside
// dst_path and renamed into place only then, so a stopped run or a failed
// conversion never leaves a partial file under the final name (the old
// file, if any, stays). Throws proc::SpawnError or proc::ExitError when
// FFmpeg cannot start or fails, std::system_error when no temporary can be
// made beside dst_path.
bool convert_mp3_to_wav(const std::string& src_path, const std::string& dst_path);

}  // namespace qvn::tts
