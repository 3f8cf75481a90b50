// The coded errors of the private recognition upload, how an attempt's
// failure is sorted for retry, and the credentials provider that asks the
// vendor cloud for an object-scoped upload grant and renews it before it
// lapses. The credentials live in memory only and never reach a log line.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "asr/oss_client.h"
#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"

namespace qvn::asr {

inline constexpr int MAX_ATTEMPTS = 4;
inline constexpr double SESSION_TTL = 604800;  // seconds (7 days)

inline constexpr const char* ASR_UPLOAD_AUTH = "ASR_UPLOAD_AUTH";
inline constexpr const char* ASR_UPLOAD_INIT = "ASR_UPLOAD_INIT";
inline constexpr const char* ASR_UPLOAD_DESCRIPTOR = "ASR_UPLOAD_DESCRIPTOR";
inline constexpr const char* ASR_UPLOAD_LOCAL = "ASR_UPLOAD_LOCAL";
inline constexpr const char* ASR_UPLOAD_REJECTED = "ASR_UPLOAD_REJECTED";
inline constexpr const char* ASR_UPLOAD_PAUSED = "ASR_UPLOAD_PAUSED";

// The user-facing message of a code ("" for an unknown code).
std::string upload_error_message(std::string_view code);

// what() is code + ": " + message.
class UploadError : public std::runtime_error {
 public:
  UploadError(std::string code, std::string_view message, bool retryable = false);
  // With the message of the code's table entry.
  static UploadError of(std::string code, bool retryable = false);

  std::string code;
  bool retryable;
};

enum class FailureKind { Credentials, Network, Fatal };
std::string_view to_string(FailureKind kind);  // "credentials", "network", "fatal"

// Sorts a failure of an upload attempt.
FailureKind error_kind(const std::exception_ptr& error);

// The grant request body for the file at path (only its name is used).
json::Json upload_grant_request(std::string_view path, std::int64_t size, std::string_view purpose,
                                std::string_view request_id);

// The instant a grant's expiration names: the text read as ISO 8601 after
// every "Z" in it became "+00:00" (in one pass); nullopt when it does not
// parse.
std::optional<double> expiration_instant(std::string_view expiration);

struct GrantOptions {
  Clock* clock = &system_clock();  // monotonic for renewal, wall for a reply without "Date"
  std::string ca_file;             // empty: the environment's bundle, else the system store
  http::Timeouts timeouts{15, 30};
};

// Renews the object-scoped grant on demand; thread-safe. One mutex guards
// the grant and is held across the grant request, so at most one request is
// in flight and waiting threads get the fresh credentials.
class RefreshingUploadCredentials : public oss::CredentialsProvider {
 public:
  RefreshingUploadCredentials(std::string server_url, std::string token, json::Json payload,
                              GrantOptions options = {});

  std::shared_ptr<const oss::Credentials> get_credentials() override;
  // The next get_credentials asks for a new grant.
  void invalidate();

  const json::Json& payload() const { return payload_; }
  // The last accepted grant ("endpoint" normalised); nullopt before the first.
  std::optional<json::Json> descriptor() const;

 private:
  std::shared_ptr<const oss::Credentials> request_grant(bool renewal);

  std::string server_url_;
  std::string token_;
  const json::Json payload_;
  GrantOptions options_;
  mutable std::mutex lock_;
  std::optional<json::Json> descriptor_;
  std::shared_ptr<const oss::Credentials> credentials_;
  double refresh_at_ = 0;
  std::unique_ptr<http::Session> session_;
};

}  // namespace qvn::asr
