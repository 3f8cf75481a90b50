// The machine first pass: every cue translated by Microsoft Translator
// (version 3.0), through the vendor cloud's translator proxy for a
// signed-in user or directly with a subscription key, many cues to a
// request, realigned by sentence lengths when the line count comes back
// wrong.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "runtime/cloud_manager.h"

namespace qvn::translation {

inline constexpr std::string_view DEFAULT_AZURE_ENDPOINT = "https://api.cognitive.microsofttranslator.com";
inline constexpr std::string_view TRANSLATOR_PROXY_PATH = "/auth/proxy/translator";
inline constexpr std::size_t CHUNK_CHAR_LIMIT = 4500;
inline constexpr std::size_t CHUNK_LINE_LIMIT = 200;
inline constexpr double WR_TIMEOUT_SECONDS = 60;
inline constexpr int WR_ATTEMPTS = 3;

// Target-language names the shell sends -> the service's codes.
const std::map<std::string, std::string, std::less<>>& lang_name_to_code();

// Exact, case-sensitive key lookup.
bool is_supported_language(std::string_view lang_name);

struct WrOptions {
  // Token and settings; the process's cloud session when null.
  const runtime::CloudManager* cloud = nullptr;
  // Pauses between attempts; the system clock when null.
  Clock* clock = nullptr;
};

// Where one request goes.
struct WrRoute {
  std::string url;
  http::Headers headers;
  http::Query query;
};

// Throws std::runtime_error when there is no usable route.
WrRoute _build_request(std::string_view to_code, const WrOptions& options = {});

// One chunk text, with retries: the reply's translation object
// ({"text", "sentLen"}).
json::Json _request_translation(std::string_view text, std::string_view to_code,
                                const WrOptions& options = {});

// One draft per line ("" for null and blank lines), or an exception; never
// a partial result. Throws std::invalid_argument for an unknown language.
std::vector<std::string> translate_lines(const std::vector<std::optional<std::string>>& lines,
                                         std::string_view target_lang_name, const WrOptions& options = {});
std::vector<std::string> translate_lines(const std::vector<std::string>& lines,
                                         std::string_view target_lang_name, const WrOptions& options = {});

// The positions of the non-empty cleaned lines cut into request chunks.
std::vector<std::vector<std::size_t>> wr_chunks(const std::vector<std::string>& cleaned);

}  // namespace qvn::translation
