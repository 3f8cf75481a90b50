// The chat-model client of the translation passes: the route to the model
// (the user's local server, the vendor cloud's authenticated proxy, a
// legacy proxy, or a public OpenAI-compatible API), one HTTP session per
// action, retries with a growing pause and one fallback model, and the
// passes that need only this client (direct batch translation, single
// texts, the background brief).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "cli/action.h"
#include "local_providers/config.h"
#include "local_providers/errors.h"
#include "runtime/cloud_manager.h"
#include "translation/reply_value.h"

namespace qvn::translation {

inline constexpr std::string_view DEFAULT_FALLBACK_MODEL = "Qwen/Qwen3-8B";
inline constexpr std::string_view DEFAULT_SILICONFLOW_BASE_URL = "https://api.siliconflow.cn/v1";

// The chat client of the user's local OpenAI-compatible server as the
// translator uses it. The action handler opens it and the dispatcher
// closes it after the action.
class LocalChatProvider : public cli::LocalProviderClient {
 public:
  virtual const local_providers::LocalProviderConfig& config() const = 0;
  // One request, no retry: the decoded reply of a successful call.
  // Failures are LocalProviderError.
  virtual json::Json chat_completions(const json::Json& payload) = 0;
};

// What the transport returns: on the network routes the first reply with
// status 200 as it came; on the local route the provider's decoded reply.
struct ChatResponse {
  long status = 200;
  std::string body;
  std::optional<json::Json> decoded;
  // The decoded reply; throws ReplySyntaxError for a body that is no JSON.
  ReplyValue json() const;
};

// The translator cannot be built from the given arguments and settings.
struct TranslatorConfigError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Every attempt on every model failed.
struct ChatRequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// s without its trailing "/" characters.
std::string rstrip_slashes(std::string_view s);

// The host of a URL in lower case, "" when it names none (read leniently,
// as a generic URL splitter does: no validation, never a failure).
std::string url_hostname(std::string_view url);
// Whether url's host is domain or one of its subdomains (an empty domain
// matches nothing).
bool host_on_domain(std::string_view url, std::string_view domain);

// The texts of one prompt style.
struct PromptPreset {
  std::string_view system;
  std::string_view user_tmpl;
};
// "fast", "standard", "professional"; any other style gives "fast".
const PromptPreset& prompt_preset(std::string_view style);

extern const std::string_view COMPLETE_MEANING_RULE;
extern const std::string_view BUDGET_RULE;
inline constexpr std::size_t SUMMARY_MAX_INPUT_CHARS = 6000;
inline constexpr std::size_t SUMMARY_MAX_CHARS = 2000;

// "{lang}" then "{input}" replaced as plain text, so braces inside the
// subtitles are never taken for placeholders.
std::string fill_prompt(std::string_view tmpl, std::string_view lang, std::string_view input = {});

struct LLMTranslatorOptions {
  std::string api_key;   // empty: SILICONFLOW_API_KEY (legacy proxy: LLM_PROXY_PLACEHOLDER_KEY)
  std::string base_url;  // direct route only; empty: SILICONFLOW_BASE_URL
  std::string model;     // empty: LLM_MODEL (ignored in local mode)
  // When set the translator works in local mode. Not owned.
  LocalChatProvider* local_provider = nullptr;
  // Settings and session token; the process's cloud session when null.
  const runtime::CloudManager* cloud = nullptr;
  // Pauses between attempts; the system clock when null.
  Clock* clock = nullptr;
};

class LLMTranslator {
 public:
  using Options = LLMTranslatorOptions;


  // Throws TranslatorConfigError.
  explicit LLMTranslator(Options options = {});
  ~LLMTranslator();
  LLMTranslator(const LLMTranslator&) = delete;
  LLMTranslator& operator=(const LLMTranslator&) = delete;

  bool _local_mode() const { return local_ != nullptr; }
  LocalChatProvider* local_provider() const { return local_; }
  const std::string& model_name() const { return model_name_; }
  const std::string& fallback_model_name() const { return fallback_model_name_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& api_key() const { return api_key_; }
  bool _use_ecs_proxy() const { return use_ecs_proxy_; }
  bool use_external() const { return use_external_; }

  http::Headers _build_session_headers() const;
  std::vector<std::string> _model_candidates() const;
  // No response (a transport failure), a status of 500 or above, or 429.
  static bool _is_retryable_response(std::optional<long> status);
  std::string _chat_url() const;
  // The read time-out of the batch passes and the brief: 150 s through the
  // vendor proxy, 90 s elsewhere (10 s to connect).
  http::Timeouts pass_timeout() const;

  // max_retries attempts per model; the caller's payload is never changed.
  // Throws ChatRequestError, or in local mode what the provider throws.
  ChatResponse _post_with_model_fallback(const std::string& url, const json::Json& payload,
                                         http::Timeouts timeout, int max_retries,
                                         std::string_view context = "LLM");
  local_providers::Secrets _local_provider_secrets() const;

  // One text (temperature 0.7); a budget other than 0 asks for short wording.
  std::string translate(std::string_view text, std::string_view target_lang = "English",
                        std::optional<std::int64_t> max_chars = std::nullopt);
  std::string _translate_external(std::string_view text, std::string_view target_lang,
                                  std::optional<std::int64_t> max_chars = std::nullopt);
  // budgets: one per line, or empty for none.
  std::vector<std::string> _translate_chunk_line_by_line(const std::vector<std::string>& chunk,
                                                         std::string_view target_lang,
                                                         const std::vector<std::int64_t>& budgets = {});
  // Ten texts per request; a batch whose reply is unusable is translated
  // line by line (cloud mode). budgets apply only with one per text.
  std::vector<std::string> translate_batch(const std::vector<std::string>& texts,
                                           std::string_view target_lang = "English",
                                           std::string_view prompt_style = "fast",
                                           const std::vector<std::int64_t>& budgets = {});
  // The background brief of a whole video, "" when there is none (cloud
  // mode never fails here). Null and blank entries are skipped.
  std::string summarize_for_polish(const std::vector<std::optional<std::string>>& texts,
                                   std::string_view target_lang = "English");
  std::string summarize_for_polish(const std::vector<std::string>& texts,
                                   std::string_view target_lang = "English");

  // Closes the session and, in local mode, the provider.
  void cleanup();

 private:
  std::unique_ptr<http::Session> _create_session() const;
  const runtime::CloudManager& cloud() const;
  void require_external() const;

  const runtime::CloudManager* cloud_ = nullptr;
  Clock* clock_ = nullptr;
  LocalChatProvider* local_ = nullptr;
  std::string model_name_;
  std::string fallback_model_name_;
  std::string base_url_;
  std::string api_key_;
  bool use_ecs_proxy_ = false;
  bool use_external_ = false;
  std::unique_ptr<http::Session> session_;
};

}  // namespace qvn::translation
