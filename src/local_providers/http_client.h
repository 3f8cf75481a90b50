// The one transport to the user's own inference service: nothing taken from
// the environment (no proxy, netrc or CA bundle variables), redirects
// refused, every body read within a fixed bound, one attempt per request,
// and every failure a LocalProviderError with a stable code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "local_providers/config.h"
#include "local_providers/errors.h"

namespace qvn::local_providers {

inline constexpr std::size_t JSON_RESPONSE_LIMIT = 8388608;     // 8 MiB
inline constexpr std::size_t AUDIO_RESPONSE_LIMIT = 134217728;  // 128 MiB
inline constexpr std::size_t ERROR_RESPONSE_LIMIT = 65536;      // redirect and error bodies
inline constexpr double CONNECT_TIMEOUT_SEC = 5.0;

inline constexpr std::string_view TIMEOUT_MESSAGE = "本地服务响应超时。";
inline constexpr std::string_view UNREACHABLE_MESSAGE = "无法连接本地服务，请确认服务和端口已经启动。";
inline constexpr std::string_view REQUEST_FAILED_MESSAGE = "本地服务请求失败。";
inline constexpr std::string_view REDIRECT_MESSAGE = "本地服务返回了重定向，客户端已拒绝跟随。";
inline constexpr std::string_view TOO_LARGE_MESSAGE = "本地服务返回的数据过大。";
inline constexpr std::string_view INVALID_JSON_MESSAGE = "本地服务没有返回有效 JSON。";
inline constexpr std::string_view JSON_NOT_OBJECT_MESSAGE = "本地服务 JSON 顶层必须是对象。";
inline constexpr std::string_view EMPTY_AUDIO_MESSAGE = "本地语音服务返回了空音频。";

// One request to the service. Without json_body and form it has no body.
struct LocalRequest {
  std::string method = "GET";
  std::string url;  // complete, from endpoint() or the caller's own rule
  std::optional<json::Json> json_body;  // sent as application/json
  // A multipart/form-data body, parts in this order (fields, then files:
  // http::Part::file_path streams a file from disk).
  std::vector<http::Part> form;
  // The LOCAL_INPUT_INVALID message when a file of the form cannot be
  // opened or read to its end while the request goes out.
  std::string unreadable_file_message;
  // The answer is audio: its 2xx body may be up to AUDIO_RESPONSE_LIMIT
  // bytes instead of JSON_RESPONSE_LIMIT.
  bool expect_audio = false;
};

// A 2xx answer with its whole (decoded) body.
struct LocalResponse {
  long status = 0;
  http::Headers headers;  // in arrival order
  std::string body;
  // First header of this name, any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class LocalHttpClient {
 public:
  explicit LocalHttpClient(LocalProviderConfig config);

  const LocalProviderConfig& config() const { return config_; }

  // Drops the connection pool. Harmless to repeat.
  void close();

  // The URL of an operation: the configured endpoint path when there is one,
  // else default_suffix (e.g. "chat/completions"), after the base URL, never
  // doubled when the base URL already ends with it.
  std::string endpoint(std::string_view default_suffix) const;

  // One attempt. Returns a 2xx answer; throws LocalProviderError for a form
  // file that cannot be read (LOCAL_INPUT_INVALID), a transport failure
  // before the answer's head (LOCAL_TIMEOUT,
  // LOCAL_ENDPOINT_UNREACHABLE), a redirect (LOCAL_ENDPOINT_FORBIDDEN), any
  // other status (by error_code_for) and a body over its bound. A transport
  // failure after the head (a stall or cut mid-body) leaves as the
  // http::HttpError it is, which the local error result reports as
  // LOCAL_RESPONSE_INVALID. Spaces and non-ASCII characters of the URL are
  // percent-encoded before it is sent.
  LocalResponse request(const LocalRequest& request);

  // The answer's body as a JSON object (one leading UTF-8 byte-order mark
  // dropped); LOCAL_RESPONSE_INVALID otherwise.
  json::Json json(const LocalResponse& response) const;

  // The answer's body, never empty (LOCAL_RESPONSE_INVALID when it is).
  std::string audio(LocalResponse&& response) const;

  // request() then json() / audio().
  json::Json request_json(const LocalRequest& request);
  std::string request_audio(LocalRequest request);

 private:
  LocalProviderConfig config_;
  http::Session session_;
};

// The code of a failed status: language markers first, then the status
// table, then the words of the cleaned body.
std::string_view error_code_for(long status, std::string_view detail);

}  // namespace qvn::local_providers
