// The cloud session of the process: the signed-in user's token and the
// configuration the vendor cloud hands out, with one lookup rule for every
// setting (synchronised non-empty value, then the environment, then the
// caller's default). Written once on the main thread before the action
// runs; only read afterwards, also from worker threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"

namespace qvn::runtime {

// Base URL of the vendor cloud API (scheme and host, no trailing slash).
extern const char* const CLOUD_API_BASE_URL;

class CloudManager {
 public:
  // The one instance; its first call loads ".env" from the working folder
  // (variables already set keep their values).
  static CloudManager& get_instance();

  // A separate session against another base URL (tests).
  explicit CloudManager(std::string base_url,
                        http::Timeouts timeouts = http::Timeouts{10, 10});

  void set_token(std::string token);
  const std::optional<std::string>& get_token() const { return token_; }

  // GET base + "/auth/config/keys"; true when a new map was stored.
  // Failures are printed, never thrown.
  bool sync_config();

  // The synchronised value when non-empty, else the environment variable
  // when set (even to ""), else default_value.
  json::Json get_config(std::string_view key, json::Json default_value = nullptr) const;
  // get_config as text: a string as it is, null as "", anything else as
  // its JSON text.
  std::string get_config_text(std::string_view key, std::string_view default_value = "") const;

  const std::string& base_url() const { return base_url_; }
  const json::Json& synced_config() const { return config_; }

 private:
  std::string base_url_;
  http::Timeouts timeouts_;
  std::optional<std::string> token_;
  json::Json config_ = json::Json::object();
};

// The process-wide instance that every component uses.
inline CloudManager& cloud_manager() { return CloudManager::get_instance(); }

}  // namespace qvn::runtime
