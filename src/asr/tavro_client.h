// The vendor's own recognition engine: the audio goes into the user's
// private storage area, the vendor cloud runs a task on it, and the task's
// coarse utterances come back re-segmented into speaker-labelled cues.
#pragma once

#include <optional>
#include <string>

#include "asr/engine_seams.h"
#include "base/json.h"

namespace qvn::asr {

inline constexpr int TAVRO_MAX_POLLS = 240;
inline constexpr double TAVRO_POLL_SECONDS = 4.0;

struct TavroRequest {
  bool diarize = true;
  std::optional<std::string> output_dir;  // accepted, not used
  std::optional<std::string> token;       // the user's session token; required
  json::Json usage_context;               // appended to the submit body
};

// Uploads, submits, polls every 4 s (at most 240 times) and returns the
// cue list. Every failure throws: the upload's UploadError, the HTTP
// client's errors (http::StatusError for a status of 400 or more), the JSON
// reader's, or a runtime_error naming what the task reported.
json::Json run_tavro_asr(const std::string& audio_path, const TavroRequest& request, const EngineSeams& seams = {});

}  // namespace qvn::asr
