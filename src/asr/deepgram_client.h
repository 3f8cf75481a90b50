// Deepgram Nova-3 pre-recorded recognition over two routes: the vendor's
// gateway for a signed-in run (private upload, posts that wait out busy
// refusals, the object deleted afterwards) and Deepgram's HTTP interface
// directly, with the configured API key, for a run without a session.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "asr/engine_seams.h"
#include "base/http.h"
#include "base/json.h"

namespace qvn::asr {

inline constexpr int _DEEPGRAM_BUSY_MAX_RETRIES = 3;
inline constexpr double _DEEPGRAM_BUSY_BASE_DELAY_SECONDS = 0.75;
inline constexpr double _DEEPGRAM_BUSY_MAX_DELAY_SECONDS = 6.0;
inline constexpr std::size_t DEEPGRAM_DIRECT_MIN_BYTES = 1024;
inline constexpr double DEEPGRAM_GATEWAY_TIMEOUT_SECONDS = 330;
// How long the delete of the uploaded object may take when a stop signal
// came during the gateway request; well inside the stop's own deadline.
inline constexpr double DEEPGRAM_STOP_CLEANUP_SECONDS = 5;
// The direct route: Deepgram answers a pre-recorded request only once it
// has transcribed the whole file, so the wait for reply data is as long as
// the gateway's.
inline constexpr double DEEPGRAM_DIRECT_CONNECT_SECONDS = 30;
inline constexpr double DEEPGRAM_DIRECT_READ_SECONDS = 330;
inline constexpr const char* DEEPGRAM_DEFAULT_BASE_URL = "https://api.deepgram.com";
inline constexpr std::string_view ASR_RETRY_MARKER = "ASR_RETRY_EXECUTED=";

struct DeepgramRequest {
  std::string language = "Chinese (Mandarin, Mainland)";  // a label of LANGUAGE_MAP
  bool smart_format = true;
  bool utterances = true;
  bool paragraphs = true;
  bool diarize = true;  // logged only
  std::string keywords;
  json::Json usage_context;  // appended to the gateway body
};

// A gateway failure as finally reported, with the error it replaced.
struct DeepgramRouteError : std::runtime_error {
  DeepgramRouteError(const std::string& message, std::exception_ptr cause)
      : std::runtime_error(message), cause(std::move(cause)) {}
  std::exception_ptr cause;
};

// The cue list (never empty), or an error: see the routes.
json::Json run_deepgram_asr(const std::string& audio_path, const DeepgramRequest& request,
                            const EngineSeams& seams = {});

// The reply body as a JSON object; {} for anything else.
json::Json _deepgram_response_payload(const http::Response& response);
// Status 429 with the code ASR_BUSY (any case) or a body naming it.
bool _is_deepgram_asr_busy(const http::Response& response);
// retry_after_ms / 1000 when it reads as a number, else the Retry-After
// header in seconds, else 0; never negative.
double _deepgram_retry_after_seconds(const http::Response& response);
// The wait before busy re-post retry_number (1, 2, 3): the jittered
// exponential step or the server's suggestion, whichever is longer, at
// most 6 s. random draws uniformly from [0, 1).
double _deepgram_busy_retry_delay(int retry_number, const http::Response* response,
                                  const std::function<double()>& random);
// The object key's base name when that is a UUID (canonical form), else
// the first 32 hex digits of the key's SHA-256.
std::string _deepgram_request_id(std::string_view object_key);
// The error's text (or "Deepgram request failed" without one) marked with
// the number of busy retries once there was at least one.
DeepgramRouteError _deepgram_error_with_retry_marker(const std::exception* error, int retry_count,
                                                     std::exception_ptr cause = nullptr);

}  // namespace qvn::asr
