/*
 * Sends one audio file to Deepgram for speech recognition and returns the result as JSON.
 * run_deepgram_asr checks the language and the key and then picks a route: with a session token
 * the file goes to private storage and the gateway is given its object key; without one the bytes
 * are posted to Deepgram or to the configured proxy. Only the gateway route retries, on a 429 that
 * says ASR_BUSY, and it asks for the upload to be deleted after success, error or stop. The
 * helpers at the end read busy replies, work out delays and add the retry count to errors.
 */
#include "asr/deepgram_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>

#include "asr/deepgram_normalize.h"
#include "asr/deepgram_options.h"
#include "asr/language_map.h"
#include "asr/private_asr_upload.h"
#include "base/console.h"
#include "base/crypto.h"
#include "base/fatal_signal.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/text.h"
#include "runtime/transfer_progress.h"

namespace qvn::asr {

namespace {

void log(const std::string& line) {
  console::print_line(line);
  console::flush();
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Lets a path such as "/v1/listen" be appended without a double slash.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Limits how much of a server's reply ends up in an error message; the decoding is lossy because
// the body may not be valid UTF-8.
std::string quoted_body(const http::Response& response) {
  return text::cut(text::decode_lossy(response.body), 500);
}

// A std::exception raised once the try block is entered leaves as a DeepgramRouteError. Errors
// from stat or from the upload come earlier and pass through without a retry marker.
json::Json gateway_route(const std::string& audio_path, const std::string& token, const std::string& ecs_url,
                         std::string_view code, const json::Json& options, const DeepgramRequest& request,
                         const EngineSeams& seams) {
  const http::Query query = _deepgram_query_params(options);
  struct stat st {};
  if (::stat(audio_path.c_str(), &st) != 0) throw paths::OsError(errno, audio_path);
  log("⬆️ Deepgram: Uploading recognition audio to private OSS (" + std::to_string(st.st_size / 1024) + "KB)...");
  const std::string object_key = upload_to_private_asr_oss(audio_path, token, "deepgram", seams.upload);
  // The user's audio must not stay in storage when the run is stopped: a
  // stop from here on waits until the object is deleted.
  fatal::StopSection stop_section;
  // Has to be called by hand on each way out of the try block: after parsing and in both handlers.
  // A new exit needs its own call, or the audio stays in storage.
  const auto cleanup = [&object_key] {
    fatal::StopGrace grace(DEEPGRAM_STOP_CLEANUP_SECONDS);
    cleanup_private_asr_upload(object_key);
  };
  runtime::report("asr_recognize", "音频上传完成，云端正在识别；无需重新上传");

  // Declared outside the try block so that the handler can put the count into the error.
  int retries = 0;
  try {
    // Made once before the loop, so a repeat after a busy reply carries the same X-QVN-Request-Id
    // as the first send.
    const std::string request_id = _deepgram_request_id(object_key);
    log("🚀 Deepgram → ECS Gateway (private OSS query-signed mode)");
    json::Json body = json::Json::object();
    body["object_key"] = object_key;
    // Usage entries go in at the top level of the body, beside object_key; a context that is not
    // an object is left out.
    if (request.usage_context.is_object()) {
      for (const auto& [key, value] : request.usage_context.items()) body[key] = value;
    }
    http::Request post;
    post.method = "POST";
    post.url = without_trailing_slashes(ecs_url);
    post.query = query;
    post.headers = {{"Authorization", "Bearer " + token},
                    {"Content-Type", "application/json"},
                    {"X-QVN-Request-Id", request_id},
                    {"Connection", "close"}};
    post.body = http::json_body(body);
    post.timeouts = http::Timeouts{DEEPGRAM_GATEWAY_TIMEOUT_SECONDS, DEEPGRAM_GATEWAY_TIMEOUT_SECONDS};
    http::Session session;
    for (;;) {
      const http::Response response = session.send(post);
      if (_is_deepgram_asr_busy(response)) {
        // Tested before the count goes up, so there are at most 1 + _DEEPGRAM_BUSY_MAX_RETRIES
        // sends. One more busy reply after that ends as an ordinary error.
        if (retries >= _DEEPGRAM_BUSY_MAX_RETRIES) {
          throw std::runtime_error("Deepgram ECS Error: " + std::to_string(response.status) + " " +
                                   quoted_body(response));
        }
        ++retries;
        const double wait = _deepgram_busy_retry_delay(retries, &response, [&seams] { return seams.draw(); });
        log("[ASR_RETRY] ASR_BUSY，" + num::fixed(wait, 2) + "s 后自动重试 (" + std::to_string(retries) + "/" +
            std::to_string(_DEEPGRAM_BUSY_MAX_RETRIES) + ")；复用已上传音频。");
        seams.wait_clock().sleep(wait);
        // A stop that arrived during the wait is raised here, before another request goes out.
        fatal::throw_if_stopping();
        continue;
      }
      // A 429 without ASR_BUSY ends here too and is not retried.
      if (response.status != 200) {
        throw std::runtime_error("Deepgram ECS Error: " + std::to_string(response.status) + " " +
                                 quoted_body(response));
      }
      // Parse before the cleanup: a reply that cannot be parsed throws to the handler below, which
      // then does the deleting.
      json::Json cues = _deepgram_parse_dict_response(response.json(), code, request.paragraphs);
      cleanup();
      return cues;
    }
  } catch (const std::exception& e) {
    // Build the error while the original exception is still the current one, so that it can be
    // kept as the cause.
    DeepgramRouteError marked = _deepgram_error_with_retry_marker(&e, retries, std::current_exception());
    cleanup();
    throw marked;
  } catch (...) {
    // A stop (fatal::Interrupted) too: neither reported nor marked. Nothing
    // up the stack catches it, so the stop is completed here.
    cleanup();
    // Must follow the cleanup, since completing the stop first could end the run with the object
    // still in storage. The throw is reached only if this call returns.
    fatal::complete_pending_stop();
    throw;
  }
}

// Makes a single attempt with the audio held in memory. A busy reply is an error like any other
// here and gets no retry marker.
json::Json direct_route(const std::string& audio, const std::string& api_key, const std::string& proxy_url,
                        std::string_view code, const json::Json& options, const DeepgramRequest& request) {
  std::string base = DEEPGRAM_DEFAULT_BASE_URL;
  if (!proxy_url.empty()) {
    log("🌐 Routing through Edge Node");
    // The proxy replaces only the base address; path, query and headers are the same either way.
    base = proxy_url;
  }
  http::Request post;
  post.method = "POST";
  post.url = without_trailing_slashes(base) + "/v1/listen";
  post.query = _deepgram_query_params(options);
  post.headers = {{"Authorization", "Token " + api_key}, {"Content-Type", "application/octet-stream"}};
  post.body = audio;
  post.timeouts = http::Timeouts{DEEPGRAM_DIRECT_CONNECT_SECONDS, DEEPGRAM_DIRECT_READ_SECONDS};
  http::Session session;
  const http::Response response = session.send(post);
  if (!response.ok()) {
    throw std::runtime_error("Deepgram API Error: " + std::to_string(response.status) + " " + quoted_body(response));
  }
  return _deepgram_direct_segments(response.json(), code, request.paragraphs);
}

}  // namespace

// The language and key checks stand before the try block, so their errors are thrown without the
// exception log line. Errors inside it are logged and passed on.
json::Json run_deepgram_asr(const std::string& audio_path, const DeepgramRequest& request, const EngineSeams& seams) {
  const std::optional<std::string_view> code = find_language_code(request.language);
  if (!code) throw std::runtime_error(std::string(ASR_SOURCE_LANGUAGE_ERROR));
  const runtime::CloudManager& cloud = seams.cloud_session();
  const std::string api_key = cloud.get_config_text("DEEPGRAM_API_KEY");
  const std::string proxy_url = cloud.get_config_text("DEEPGRAM_PROXY_URL");
  // The key is required on both routes, although only direct_route is given it.
  if (api_key.empty()) throw std::runtime_error("DEEPGRAM_API_KEY not found");

  log("🎙️ Deepgram ASR: language=" + request.language + " (code=" + std::string(*code) +
      "), smart_format=" + py_bool(request.smart_format) + ", diarize=" + py_bool(request.diarize));
  try {
    const std::string ecs_url = cloud.get_config_text("DEEPGRAM_ECS_URL");
    const std::optional<std::string>& token = cloud.get_token();
    // An empty token counts as signed out. A signed-in session without a gateway address fails
    // below and does not fall back to the direct route.
    const bool signed_in = token && !token->empty();
    if (signed_in && ecs_url.empty()) {
      throw std::runtime_error("Deepgram ECS route is missing from authenticated cloud config.");
    }
    std::string audio;
    // Only the direct route needs the bytes in memory, as the gateway route uploads by path. The
    // size check therefore applies to the direct route alone and comes before any request.
    if (!signed_in) {
      audio = files::read_all(audio_path);
      if (audio.size() < DEEPGRAM_DIRECT_MIN_BYTES) {
        throw std::runtime_error("音频文件无效或已损坏（大小 " + std::to_string(audio.size()) +
                                 " 字节），无法进行语音识别。 请重新选择视频文件后重试。");
      }
    }
    const json::Json options = _deepgram_options(*code, request.smart_format, request.utterances, request.paragraphs,
                                                 request.diarize, request.keywords);
    if (signed_in) return gateway_route(audio_path, *token, ecs_url, *code, options, request, seams);
    return direct_route(audio, api_key, proxy_url, *code, options, request);
  } catch (const std::exception& e) {
    log(std::string("❌ Deepgram Exception: ") + e.what());
    // A bare throw keeps the exception's type, so a DeepgramRouteError reaches the caller as one.
    throw;
  }
}

// Lets callers look up fields without checks of their own: a body that is not JSON, or is JSON but
// not an object, comes back as an empty object.
json::Json _deepgram_response_payload(const http::Response& response) {
  try {
    json::Json body = response.json();
    if (body.is_object()) return body;
  } catch (const std::exception&) {
  }
  return json::Json::object();
}

bool _is_deepgram_asr_busy(const http::Response& response) {
  if (response.status != 429) return false;
  const json::Json payload = _deepgram_response_payload(response);
  auto code = payload.find("code");
  const std::string code_text = code == payload.end() || json::is_falsy(*code) ? std::string() : json::py_str(*code);
  if (text::upper(code_text) == "ASR_BUSY") return true;
  // Falls back to the raw text, so the marker also counts in another field or in a body that is
  // not JSON: {"error": "asr_busy"} has no code but is still busy.
  return text::upper(text::decode_lossy(response.body)).find("ASR_BUSY") != std::string::npos;
}

// The body's retry_after_ms wins over the header, so 1500 gives 1.5 whatever the header says.
// Negative values become 0, and so does a header that is missing or not a number.
double _deepgram_retry_after_seconds(const http::Response& response) {
  const json::Json payload = _deepgram_response_payload(response);
  auto ms = payload.find("retry_after_ms");
  if (ms != payload.end() && !ms->is_null()) {
    try {
      return std::max(0.0, json::py_float(*ms) / 1000.0);
    } catch (const std::exception&) {
      // not a number: the header decides
    }
  }
  const std::optional<std::string> header = response.header("Retry-After");
  if (!header) return 0.0;
  const std::optional<double> seconds = num::parse_float(*header);
  return seconds ? std::max(0.0, *seconds) : 0.0;
}

double _deepgram_busy_retry_delay(int retry_number, const http::Response* response,
                                  const std::function<double()>& random) {
  // The step doubles with each retry up to the cap: 1, 2 and 4 times the base for retries 1, 2 and
  // 3. A retry number of 0 or less counts as the first.
  const double step = std::min(_DEEPGRAM_BUSY_MAX_DELAY_SECONDS,
                               std::ldexp(_DEEPGRAM_BUSY_BASE_DELAY_SECONDS, std::max(0, retry_number - 1)));
  // Half of the step is fixed and half is random: a step of 4 with a draw of 0.5 gives 2 + 2 * 0.5
  // = 3.
  const double jittered = step / 2 + (step / 2) * random();
  const double server = response ? _deepgram_retry_after_seconds(*response) : 0.0;
  // The server's wish can lengthen the wait, but the cap holds for it too.
  return std::min(_DEEPGRAM_BUSY_MAX_DELAY_SECONDS, std::max(jittered, server));
}

// Takes the part after the last slash up to its first dot, so "a/b/X.mp3" gives X. If that is no
// UUID, the first 32 hex digits of the whole key's SHA-256 are used; either way the same key gives
// the same id.
std::string _deepgram_request_id(std::string_view object_key) {
  std::string_view tail = object_key.substr(object_key.rfind('/') == std::string_view::npos ? 0 : object_key.rfind('/') + 1);
  std::string_view candidate = tail.substr(0, tail.find('.'));
  if (std::optional<std::string> uuid = crypto::canonical_uuid(candidate)) return *uuid;
  return crypto::sha256_hex(object_key).substr(0, 32);
}

DeepgramRouteError _deepgram_error_with_retry_marker(const std::exception* error, int retry_count,
                                                     std::exception_ptr cause) {
  std::string message = error ? error->what() : "Deepgram request failed";
  // A message that already holds the marker is left alone, so the count is not added twice, and an
  // error without any retry keeps its plain text.
  if (retry_count > 0 && message.find(ASR_RETRY_MARKER) == std::string::npos) {
    message += " [" + std::string(ASR_RETRY_MARKER) + std::to_string(retry_count) + "]";
  }
  return DeepgramRouteError(message, std::move(cause));
}

}  // namespace qvn::asr
