/*
 * Fetches configuration from the cloud with the stored token and answers lookups from the result.
 * A caller sets the token, then syncs; a successful sync replaces the whole key map, while a
 * failed one leaves the earlier map in place. Lookups work before any sync too, because an empty
 * map simply falls through to the environment and the default.
 */
#include "runtime/cloud_manager.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "base/console.h"
#include "base/dotenv.h"
#include "base/text.h"

namespace qvn::runtime {

// A build setting (QVN_CLOUD_API_BASE_URL), so each build names its own cloud.
const char* const CLOUD_API_BASE_URL = QVN_CLOUD_API_BASE_URL;

// The static initialiser runs once, even with concurrent first calls. It loads ".env" before
// building the instance, so later environment lookups see those variables. The instance is never
// deleted and stays valid during static destruction.
CloudManager& CloudManager::get_instance() {
  static CloudManager* instance = [] {
    dotenv::load(".env");
    return new CloudManager(CLOUD_API_BASE_URL);
  }();
  return *instance;
}

CloudManager::CloudManager(std::string base_url, http::Timeouts timeouts)
    : base_url_(std::move(base_url)), timeouts_(timeouts) {}

// Only stores the token; the map from an earlier sync stays until the next successful one.
void CloudManager::set_token(std::string token) { token_ = std::move(token); }

bool CloudManager::sync_config() {
  if (!token_ || token_->empty()) {
    // The bare warning text on standard error, written with its line end.
    console::print("No token provided. Skipping cloud sync.\n", console::Stream::Err);
    console::flush(console::Stream::Err);
    return false;
  }
  try {
    http::Request request;
    request.method = "GET";
    request.url = base_url_ + "/auth/config/keys";
    request.headers.push_back({"Authorization", "Bearer " + *token_});
    const char* version_env = std::getenv("QVN_CLIENT_VERSION");
    // The null check is needed because getenv returns null for an unset variable. Unset, empty and
    // blank values all end up as no header.
    std::string version = text::strip(version_env != nullptr ? version_env : "");
    if (!version.empty()) request.headers.push_back({"X-QVN-Client-Version", version});
    request.timeouts = timeouts_;

    http::Session session;
    http::Response response = session.send(request);
    if (response.status == 200) {
      json::Json data = response.json();
      // Thrown into the handler below, so a malformed reply is reported like a transport failure.
      if (!data.is_object()) throw std::runtime_error("the reply is not a JSON object");
      auto success = data.find("success");
      if (success != data.end() && !json::is_falsy(*success)) {
        auto keys = data.find("keys");
        if (keys == data.end()) {
          // Success without "keys" clears the map instead of keeping the old values.
          config_ = json::Json::object();
        } else if (keys->is_object()) {
          config_ = *keys;
        } else {
          // Keep a map get_config can read; such a reply is no new map.
          throw std::runtime_error("the reply's keys are not a JSON object");
        }
        return true;
      }
    }
    // Reached for any status other than 200 and for a 200 reply whose "success" is absent or
    // falsy.
    console::print_line("❌ [CloudManager] Sync failed: " + text::decode_lossy(response.body));
    return false;
  } catch (const std::exception& e) {
    console::print_line(std::string("❌ [CloudManager] Exception during sync: ") + e.what());
    return false;
  }
}

// A synchronised 0, false, "" or empty container counts as not set and falls through. Environment
// values come back as JSON strings, even when they look like numbers.
json::Json CloudManager::get_config(std::string_view key, json::Json default_value) const {
  auto it = config_.find(std::string(key));
  if (it != config_.end() && !json::is_falsy(*it)) return *it;
  // getenv needs a terminated string, which a string_view does not guarantee.
  std::string name(key);
  if (const char* env = std::getenv(name.c_str()); env != nullptr) return json::Json(env);
  return default_value;
}

std::string CloudManager::get_config_text(std::string_view key, std::string_view default_value) const {
  // The default is wrapped as a JSON string so that it comes back unquoted, while a synchronised 5
  // becomes "5".
  const json::Json value = get_config(key, json::Json(std::string(default_value)));
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dumps(value);
}

}  // namespace qvn::runtime
