// The one error type of the local providers, its result object, and the
// cleaning that makes a service's reply safe to show: printable, bounded,
// and with every configured credential replaced by a marker.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qvn::local_providers {

inline constexpr std::string_view LOCAL_CAPABILITY_MISMATCH = "LOCAL_CAPABILITY_MISMATCH";
inline constexpr std::string_view LOCAL_LANGUAGE_UNSUPPORTED = "LOCAL_LANGUAGE_UNSUPPORTED";
inline constexpr std::string_view LOCAL_MODEL_NOT_FOUND = "LOCAL_MODEL_NOT_FOUND";
inline constexpr std::string_view LOCAL_ENDPOINT_FORBIDDEN = "LOCAL_ENDPOINT_FORBIDDEN";
inline constexpr std::string_view LOCAL_ENDPOINT_UNREACHABLE = "LOCAL_ENDPOINT_UNREACHABLE";
inline constexpr std::string_view LOCAL_TIMEOUT = "LOCAL_TIMEOUT";
inline constexpr std::string_view LOCAL_AUTH_FAILED = "LOCAL_AUTH_FAILED";
inline constexpr std::string_view LOCAL_BUSY = "LOCAL_BUSY";
inline constexpr std::string_view LOCAL_CONTEXT_LIMIT = "LOCAL_CONTEXT_LIMIT";
inline constexpr std::string_view LOCAL_OUT_OF_MEMORY = "LOCAL_OUT_OF_MEMORY";
inline constexpr std::string_view LOCAL_RESPONSE_INVALID = "LOCAL_RESPONSE_INVALID";
inline constexpr std::string_view LOCAL_INPUT_INVALID = "LOCAL_INPUT_INVALID";

inline constexpr std::size_t MAX_USER_DETAIL_CHARS = 4000;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 500;
inline constexpr std::string_view DEFAULT_ERROR_MESSAGE = "本地服务调用失败";
inline constexpr std::string_view REDACTED_MARKER = "[REDACTED]";
inline constexpr std::string_view UNEXPECTED_FAILURE_MESSAGE =
    "本地服务返回了客户端无法处理的结果。";
inline constexpr std::string_view SECRET_ECHO_MESSAGE =
    "本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。";

// A reply body as it came off the wire (decoded leniently when shown).
struct RawBytes {
  std::string bytes;
};

// What a raiser may hand over as detail: nothing, text, raw bytes, or a
// parsed JSON value (mapping, list, number, ...). A JSON null counts as
// nothing.
class UserDetail {
 public:
  using Value = std::variant<std::monostate, std::string, RawBytes, json::Json>;

  UserDetail() = default;
  UserDetail(std::nullptr_t) {}
  UserDetail(const char* text) : value_(std::string(text)) {}
  UserDetail(std::string text) : value_(std::move(text)) {}
  UserDetail(std::string_view text) : value_(std::string(text)) {}
  UserDetail(RawBytes bytes) : value_(std::move(bytes)) {}
  UserDetail(json::Json value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

using Secrets = std::vector<std::string>;

class LocalProviderError : public std::runtime_error {
 public:
  // what() is `message` exactly as given; the field is defaulted and cut.
  // `secrets` only serve to clean the detail and are not kept.
  LocalProviderError(std::string_view code, std::string_view message,
                     const UserDetail& user_detail = {}, const Secrets& secrets = {},
                     std::optional<int> http_status = std::nullopt);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& user_detail() const { return user_detail_; }
  std::optional<int> http_status() const { return http_status_; }

  // {"success": false, "code", "error_code", "error"[, "user_detail"][, "http_status"]}
  json::Json to_result() const;

 private:
  std::string code_;
  std::string message_;
  std::string user_detail_;
  std::optional<int> http_status_;
};

// The result object for any failure; an error that is not a
// LocalProviderError shows only the fixed message, never its own text.
json::Json local_error_result(const std::exception& error);
json::Json local_error_result(std::exception_ptr error);

// Printable, trimmed, at most MAX_USER_DETAIL_CHARS code points, every
// configured credential replaced by REDACTED_MARKER.
std::string plain_user_detail(const UserDetail& value, const Secrets& secrets = {});

// Whether the value, as raw text, holds one of the non-empty credentials.
bool configured_secret_in(const UserDetail& value, const Secrets& secrets = {});

// Throws LOCAL_RESPONSE_INVALID when a successful answer echoes a credential.
void reject_configured_secret_echo(const UserDetail& value, const Secrets& secrets = {});

}  // namespace qvn::local_providers
