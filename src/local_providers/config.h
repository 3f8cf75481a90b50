// The one-use provider envelope on standard input and the immutable
// configuration record it yields for the life of the process.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "local_providers/capabilities.h"
#include "local_providers/endpoint.h"
#include "local_providers/errors.h"

namespace qvn::local_providers {

inline constexpr std::size_t MAX_STDIN_BYTES = 1048576;

class LocalProviderConfig {
 public:
  const std::string& stage() const { return stage_; }        // "asr", "tts", "llm"
  const std::string& protocol() const { return protocol_; }  // "openai", "qvn_tts_v1"
  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  const std::string& api_key() const { return api_key_; }
  const HeaderMap& headers() const { return headers_; }
  double timeout_sec() const { return timeout_sec_; }
  const std::string& response_format() const { return response_format_; }
  const std::string& endpoint_path() const { return endpoint_path_; }
  int max_concurrency() const { return max_concurrency_; }
  const LocalProviderLanguageCapability& language_capability() const { return language_capability_; }

  // The non-empty API key, then every non-empty header value, in order
  // (equal values are not merged). A new sequence at each call.
  Secrets secrets() const;

  // The configured language mapping applied to a pipeline label.
  std::string resolve_language(const std::optional<std::string>& language,
                               const LanguageFallback& fallback = {}) const;

  bool operator==(const LocalProviderConfig&) const = default;

 private:
  friend class ConfigBuilder;
  LocalProviderConfig() = default;

  std::string stage_;
  std::string protocol_;
  std::string base_url_;
  std::string model_;
  std::string api_key_;
  HeaderMap headers_;
  double timeout_sec_ = 600.0;
  std::string response_format_ = "wav";
  std::string endpoint_path_;
  int max_concurrency_ = 1;
  LocalProviderLanguageCapability language_capability_;
};

// Reads the envelope with one bounded read (at most MAX_STDIN_BYTES + 1
// bytes, the rest left unread) from the descriptor, which stays open, and
// validates it. expected_stage: the stage the action needs, or nullopt/""
// for any. Refusals are LocalProviderError; a failing or non-UTF-8 stream,
// a document nested too deeply, an infinite "max_concurrency" and a
// "timeout_sec" integer beyond the double range fail with other exceptions,
// which local_error_result reports as LOCAL_RESPONSE_INVALID.
LocalProviderConfig read_local_provider_config(int fd = 0,
                                               const std::optional<std::string>& expected_stage = std::nullopt,
                                               const Resolver& resolver = {});
LocalProviderConfig read_local_provider_config(std::istream& stream,
                                               const std::optional<std::string>& expected_stage = std::nullopt,
                                               const Resolver& resolver = {});

namespace detail {

inline constexpr std::array<std::string_view, 3> STAGES = {"asr", "tts", "llm"};

// "timeout_sec" as seconds in 1.0..3600.0 (600.0 when unusable); null is
// the absent member. Throws std::overflow_error for an integer beyond the
// double range.
double bounded_timeout(const json::Json& value);

}  // namespace detail

}  // namespace qvn::local_providers
