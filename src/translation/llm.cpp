/*
 * Sends subtitle text to a chat-completions service and turns the replies into translations or a
 * background brief. The constructor settles on a local provider, the ECS proxy, the legacy proxy
 * or a direct address, and that choice fixes the URL, the credentials and how errors are treated.
 * Single lines, batches and summaries all go through _post_with_model_fallback, which handles
 * retries, session renewal and the change of model. When a cloud batch reply cannot be used, its
 * lines are translated one by one; in local mode the error goes to the caller.
 */
#include "translation/llm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "base/console.h"
#include "base/text.h"
#include "translation/llm_reply.h"
#include "translation/output_guards.h"
#include "translation/wtf8.h"

namespace qvn::translation {

namespace lp = local_providers;

// The leading space matters because translate_batch appends this directly to a system prompt; the
// single-line path strips it and puts a blank line in front instead.
const std::string_view COMPLETE_MEANING_RULE =
    " This request has no length limit: translate every source item's complete meaning. Preserve "
    "every action, object, condition, sequence, option, qualifier, negation and logical relationship. "
    "Do not summarize, shorten, simplify, compress or omit details merely to sound concise; a longer "
    "faithful translation is correct. Only an explicit length-constrained rewrite request authorizes "
    "tightening the wording.";

// The 'tight' named here is the key translate_batch sets on an item, so the two must change
// together.
const std::string_view BUDGET_RULE =
    " Some items carry 'tight': true \u2014 that line has very little time on screen, so choose the "
    "most economical natural phrasing: drop filler, prefer shorter synonyms, use contractions. Never "
    "buy brevity with grammar or meaning. Every output must remain a COMPLETE, natural spoken "
    "sentence with its predicate intact \u2014 never a fragment, headline or telegraphic note. Never "
    "drop numbers, proper nouns, negations, or modality (can/may/should/must): permission is not a "
    "command. Keep the original politeness level, and never merge or split lines. If a draft is "
    "already economical, leave it exactly as it is.";

namespace {

// {lang} and {input} are filled in by fill_prompt. This system text has no {lang}, so filling
// leaves it unchanged.
constexpr PromptPreset kFast{
    "You are a subtitle translator. Output ONLY a JSON array of translated strings, same length as "
    "input, same order. Natural, colloquial tone. No explanations.",
    "Translate to {lang}. Return a JSON array only.\n\n{input}"};
constexpr PromptPreset kStandard{
    "You are a professional subtitle translator. Translate each input subtitle line into {lang}. "
    "Rules: (1) Return ONLY a valid JSON array of strings. (2) Same number of elements as input, "
    "same order. (3) Do NOT merge, split, add, or remove lines. (4) Preserve tone, style, named "
    "entities. (5) No explanations, no markdown fences.",
    "Translate to {lang}. Return a JSON array of the same length. No extra text.\n\nInput:\n{input}"};
constexpr PromptPreset kProfessional{
    "You are an expert translator specializing in professional and technical content. Translate "
    "subtitle lines into {lang} with precision and formal register. Rules: (1) Return ONLY a valid "
    "JSON array of strings, same length and order as input. (2) Do NOT merge, split, add, or remove "
    "lines. (3) Formal, domain-appropriate vocabulary; no colloquialisms. (4) Consistent technical "
    "terms and proper nouns across all lines. (5) Faithful translation \u2014 do NOT paraphrase or "
    "simplify. (6) JSON only. No explanations, no markdown.",
    "Translate to {lang} using formal, professional language. Output a JSON array of exactly the "
    "same length. No extra text.\n\nInput:\n{input}"};

constexpr std::string_view kSingleSystem = "You are a professional translator.";
// Ends in "Text: " because the subtitle is appended after {lang} has been replaced, so a literal
// "{lang}" in the subtitle is left alone.
constexpr std::string_view kSingleUserHead =
    "Translate the following text into {lang}. Output ONLY the translated text. Do not output the "
    "original text. Do not explain context. Do not provide citations or references. DO NOT output "
    "any reasoning or chain of thought.\n\nText: ";
// Follows the subtitle text when a nonzero budget is given. The budget's number itself is not sent
// to the model.
constexpr std::string_view kSingleBudgetTail =
    "\n\nThis subtitle has very little time on screen, so use the most economical natural phrasing. "
    "It must still be a complete spoken sentence, and must keep numbers, proper nouns, negations, "
    "modality (can/may/should/must), URLs, model identifiers, percentages and monetary amounts.";

// The target language goes into the two gaps between the three pieces: with French it reads
// "preferred French translation'" and later "idiomatic French equivalents".
constexpr std::string_view kSummaryPiece1 =
    "You are a subtitle localization assistant. Read the full source subtitles of a video and "
    "produce a compact background brief that a translator will use to keep terminology and tone "
    "consistent. Output plain text, no markdown, at most 250 words, with exactly these sections: "
    "Synopsis: 1-2 sentences. Terms: key technical terms, product names and proper nouns as 'source "
    "-> preferred ";
constexpr std::string_view kSummaryPiece2 = " translation', one per line \u2014 use natural, idiomatic ";
constexpr std::string_view kSummaryPiece3 =
    " equivalents, never literal calques of colloquial phrases or forms of address. If the source is "
    "short, infer terms from sparse domain clues; for Chinese tech/network slang, terms like "
    "\u9B54\u6CD5 or \u68AF\u5B50 in proxy, process, port, client, network or VPN contexts usually "
    "mean proxy/VPN/circumvention tooling, not magic. Speakers: roles/relationships if inferable, "
    "described neutrally. Tone: register and style to preserve. No explanations outside these "
    "sections.";

constexpr std::string_view kNotInitialized = "LLM Service not initialized. Check API keys.";
// Also limits the cost of a bad reply: 23 texts go out as 10, 10 and 3, and only the failing chunk
// is repeated line by line.
constexpr std::size_t kBatchSize = 10;

void log_line(std::string_view line) {
  console::print_line(line);
  console::flush();
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The size check comes first because the subtraction would wrap around for an s shorter than
  // tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The first n code points of text that may carry lone surrogates.
std::string cut_points(std::string_view s, std::size_t n) {
  // Counting code points instead of bytes keeps the cut from splitting a multi-byte character.
  std::u32string cps = wtf8_decode(s);
  if (cps.size() <= n) return std::string(s);
  return wtf8_encode(std::u32string_view(cps).substr(0, n));
}

json::Json message(std::string_view role, std::string_view content) {
  json::Json m = json::Json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

json::Json chat_payload(const std::string& model, std::string_view system, std::string_view user,
                        double temperature) {
  json::Json p = json::Json::object();
  // Only a starting value: _post_with_model_fallback overwrites the model in its own copy for each
  // candidate.
  p["model"] = model;
  p["messages"] = json::Json::array({message("system", system), message("user", user)});
  p["temperature"] = temperature;
  p["enable_thinking"] = false;
  return p;
}

}  // namespace

std::string rstrip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A local provider hands over decoded JSON, while a cloud reply is still raw text here. Callers do
// this inside their try blocks, so a body that cannot be read takes their error path and is not
// retried by the request loop.
ReplyValue ChatResponse::json() const {
  if (decoded) return ReplyValue::from_json(*decoded);
  return read_reply_body(body);
}

std::string url_hostname(std::string_view raw) {
  // Leading controls and blanks go, tabs and line breaks anywhere.
  std::string cleaned;
  for (char c : raw) {
    if (c == '\t' || c == '\r' || c == '\n') continue;
    if (cleaned.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    cleaned += c;
  }
  const std::string_view url = cleaned;
  std::string_view rest = url;
  const std::size_t colon = url.find(':');
  // A colon counts as the end of a scheme only after a leading letter and valid scheme characters.
  // In "//h:80" it belongs to the port, and the text stays whole.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    const std::string_view scheme = url.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (valid) rest = url.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return "";
  std::string_view netloc = rest.substr(2);
  // Cut before looking for '@', or one in the path or query would be taken for the end of the user
  // part.
  netloc = netloc.substr(0, netloc.find_first_of("/?#"));
  // The last '@' ends the user part, so "a@b@h" gives h.
  if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  std::string_view host;
  if (netloc.starts_with("[")) {
    // An IPv6 host contains colons, so it is taken from between the brackets: in "[::1]:80" the
    // bracket closes at index 4, and three characters from index 1 give "::1".
    host = netloc.substr(1, netloc.find(']') == std::string_view::npos ? std::string_view::npos : netloc.find(']') - 1);
  } else {
    host = netloc.substr(0, netloc.find(':'));
  }
  return text::lower(host);
}

// Matches the domain itself and its subdomains. The added dot keeps lookalikes out: for "h.t",
// "a.h.t" matches and "ah.t" does not.
bool host_on_domain(std::string_view url, std::string_view domain) {
  const std::string d = text::lower(text::strip(domain));
  // An unset domain must match nothing; otherwise a URL without a host would equal it.
  if (d.empty()) return false;
  const std::string host = url_hostname(url);
  return host == d || ends_with(host, "." + d);
}

// An unknown or empty style falls back to the fast preset.
const PromptPreset& prompt_preset(std::string_view style) {
  if (style == "standard") return kStandard;
  if (style == "professional") return kProfessional;
  return kFast;
}

std::string fill_prompt(std::string_view tmpl, std::string_view lang, std::string_view input) {
  // The language goes in first, so a "{lang}" that happens to stand in the subtitles is not
  // replaced.
  return text::replace_all(text::replace_all(tmpl, "{lang}", lang), "{input}", input);
}

// Either leaves a translator that can send requests or throws TranslatorConfigError for incomplete
// cloud settings.
LLMTranslator::LLMTranslator(Options options)
    : cloud_(options.cloud), clock_(options.clock), local_(options.local_provider) {
  // A local provider brings its own model and address, so the cloud settings and the other options
  // are not consulted. session_ stays empty, which is fine because requests go to the provider
  // before the session is used.
  if (local_ != nullptr) {
    model_name_ = local_->config().model();
    base_url_ = local_->config().base_url();
    use_external_ = true;
    return;
  }
  const runtime::CloudManager& cm = cloud();
  // A proxy found in the settings takes precedence over options.base_url, which is read only when
  // neither proxy setting has a value.
  std::string proxy_url = cm.get_config_text("LLM_PROXY_URL");
  if (proxy_url.empty()) proxy_url = cm.get_config_text("DEEPGRAM_PROXY_URL");
  model_name_ = !options.model.empty() ? options.model : cm.get_config_text("LLM_MODEL");
  fallback_model_name_ = cm.get_config_text("LLM_FALLBACK_MODEL", DEFAULT_FALLBACK_MODEL);

  bool legacy_proxy = false;
  if (!proxy_url.empty()) {
    // The proxy's host decides the protocol: a host on the configured domain is used as it is and
    // gets the user's token, while other hosts count as the legacy proxy and get "/v1" appended.
    if (host_on_domain(proxy_url, cm.get_config_text("LLM_ECS_PROXY_DOMAIN"))) {
      log_line("LLM Routing through authenticated ECS proxy");
      base_url_ = rstrip_slashes(proxy_url);
      use_ecs_proxy_ = true;
    } else {
      log_line("LLM Routing through legacy edge proxy");
      base_url_ = rstrip_slashes(proxy_url) + "/v1";
      legacy_proxy = true;
    }
  } else {
    base_url_ = !options.base_url.empty()
                    ? options.base_url
                    : cm.get_config_text("SILICONFLOW_BASE_URL", DEFAULT_SILICONFLOW_BASE_URL);
  }

  if (use_ecs_proxy_) {
    const auto& token = cm.get_token();
    // Checked here so that a missing login fails at construction and not at the first request.
    if (!token || token->empty()) {
      throw TranslatorConfigError("Authenticated ECS LLM proxy requires a user session token.");
    }
  }

  api_key_ = !options.api_key.empty() ? options.api_key : cm.get_config_text("SILICONFLOW_API_KEY");
  // The credential the legacy proxy accepts comes from the settings only.
  if (api_key_.empty() && legacy_proxy) api_key_ = cm.get_config_text("LLM_PROXY_PLACEHOLDER_KEY");

  // The ECS proxy needs no API key, since its bearer is the session token. The other routes need a
  // model and a key.
  if (!model_name_.empty() && (!api_key_.empty() || use_ecs_proxy_)) {
    use_external_ = true;
    session_ = _create_session();
    return;
  }
  // Reached only when something is missing. Both messages may be printed before the single
  // exception.
  if (model_name_.empty()) log_line("\u274C Error: LLM_MODEL not found. Translation will fail.");
  if (api_key_.empty() && !use_ecs_proxy_) {
    log_line("\u274C Error: SILICONFLOW_API_KEY not found and no proxy configured.");
  }
  throw TranslatorConfigError("LLM Configuration incomplete.");
}

LLMTranslator::~LLMTranslator() = default;

const runtime::CloudManager& LLMTranslator::cloud() const {
  return cloud_ != nullptr ? *cloud_ : runtime::cloud_manager();
}

// Reads the token at the time of the call, so a session built later carries a token renewed in the
// meantime.
http::Headers LLMTranslator::_build_session_headers() const {
  std::string bearer;
  if (use_ecs_proxy_) {
    bearer = cloud().get_token().value_or("");
  } else {
    bearer = api_key_;
  }
  return {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}};
}

std::unique_ptr<http::Session> LLMTranslator::_create_session() const {
  http::SessionOptions options;
  options.default_headers = _build_session_headers();
  return std::make_unique<http::Session>(std::move(options));
}

// The main model comes first. A fallback with the same name is dropped, or a failing model would
// get a second full round of attempts.
std::vector<std::string> LLMTranslator::_model_candidates() const {
  std::vector<std::string> models{model_name_};
  if (!fallback_model_name_.empty() && fallback_model_name_ != model_name_) {
    models.push_back(fallback_model_name_);
  }
  return models;
}

// No status means that the request threw before a reply arrived. This decides whether the next
// model is worth trying: 429 and 503 say yes, 400 and 401 say no.
bool LLMTranslator::_is_retryable_response(std::optional<long> status) {
  return !status || *status >= 500 || *status == 429;
}

std::string LLMTranslator::_chat_url() const {
  std::string base = rstrip_slashes(base_url_);
  // The configured address may already be the full endpoint. Otherwise the path is added: "b/v1/"
  // becomes "b/v1/chat/completions".
  if (ends_with(base, "/chat/completions") || ends_with(base, "/proxy/llm")) return base;
  return base + "/chat/completions";
}

http::Timeouts LLMTranslator::pass_timeout() const {
  // The second limit is longer through the ECS proxy. translate does not use this and passes its
  // own limits.
  return http::Timeouts{10, use_ecs_proxy_ ? 150.0 : 90.0};
}

// Returns only with a 200 reply or the local provider's answer, and otherwise throws with the last
// error seen. max_retries counts attempts per model, so 3 with two models means at most six
// requests.
ChatResponse LLMTranslator::_post_with_model_fallback(const std::string& url, const json::Json& payload,
                                                      http::Timeouts timeout, int max_retries,
                                                      std::string_view context) {
  if (local_ != nullptr) {
    // The local provider gets one call without retries or a fallback model, and its errors go
    // straight to the caller.
    json::Json body = payload;
    body["model"] = model_name_;
    ChatResponse response;
    response.decoded = local_->chat_completions(body);
    return response;
  }
  Clock& clock = clock_ != nullptr ? *clock_ : system_clock();
  std::optional<std::string> last_error;
  std::optional<long> last_status;
  const std::vector<std::string> models = _model_candidates();
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::string& model = models[i];
    // A fresh copy for each model leaves the caller's payload untouched.
    json::Json body = payload;
    body["model"] = model;
    if (i > 0) log_line(fmt::format("[{}] Falling back to model: {}", context, model));
    for (int attempt = 0; attempt < max_retries; ++attempt) {
      try {
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.body = json::dumps(body, json::Ascii::Escape);
        request.timeouts = timeout;
        http::Response response = session_->send(request);
        // Kept beyond the attempt loop, where it decides whether the next model gets a turn.
        last_status = response.status;
        if (response.status == 200) {
          if (model != model_name_) log_line(fmt::format("[{}] Fallback model succeeded: {}", context, model));
          return ChatResponse{200, std::move(response.body), std::nullopt};
        }
        last_error = fmt::format("HTTP {}: {}", response.status,
                                 text::cut(text::decode_lossy(response.body), 200));
        // Other codes below 500 would only repeat on another attempt. Leaving the loop with such a
        // status also ends the search through the models.
        if (response.status < 500 && response.status != 429) break;
      } catch (const std::exception& e) {
        last_error = e.what();
        // Clearing the status marks this attempt as having had no reply, which counts as
        // retryable. An older status would describe the wrong attempt.
        last_status.reset();
        // A fresh session: new connection, headers built from the current token.
        try {
          // An error while closing is ignored because the session is replaced in any case.
          session_->close();
        } catch (const std::exception&) {
        }
        session_ = _create_session();
      }
      // The pause grows with each attempt: with three attempts it is 1.5, then 3.0. After a
      // model's last attempt there is none, so a fallback starts at once.
      if (attempt < max_retries - 1) clock.sleep(1.5 * (attempt + 1));
    }
    if (!(i + 1 < models.size() && _is_retryable_response(last_status))) break;
  }
  // "None" appears only when no attempt was made, as with max_retries of 0.
  throw ChatRequestError(fmt::format("{} request failed after model fallback: {}", context,
                                     last_error.value_or("None")));
}

lp::Secrets LLMTranslator::_local_provider_secrets() const {
  if (local_ == nullptr) return {};
  return local_->config().secrets();
}

void LLMTranslator::require_external() const {
  if (!use_external_) throw std::runtime_error(std::string(kNotInitialized));
}

std::string LLMTranslator::translate(std::string_view text, std::string_view target_lang,
                                     std::optional<std::int64_t> max_chars) {
  require_external();
  return _translate_external(text, target_lang, max_chars);
}

std::string LLMTranslator::_translate_external(std::string_view text, std::string_view target_lang,
                                               std::optional<std::int64_t> max_chars) {
  try {
    const std::string url = _chat_url();
    std::string user = text::replace_all(kSingleUserHead, "{lang}", target_lang);
    user += text;
    // A budget of 0 means no limit, the same as no budget at all.
    if (max_chars && *max_chars != 0) {
      user += kSingleBudgetTail;
    } else {
      user += "\n\n";
      user += text::strip(COMPLETE_MEANING_RULE);
    }
    const json::Json payload = chat_payload(model_name_, kSingleSystem, user, 0.7);
    const ChatResponse response =
        _post_with_model_fallback(url, payload, http::Timeouts{10, 150}, 2, "ExternalTranslation");
    const ReplyValue reply = response.json();
    const ReplyValue* content = reply_content(reply);
    // The whole reply goes into the message, since an error sent with status 200 would otherwise
    // be lost.
    if (content == nullptr) throw std::runtime_error("Invalid API Response: " + render_reply(reply));
    std::string out = _clean_response(py_strip(std::string_view(content->str())));
    // Only local mode rejects an empty translation here; in cloud mode the empty string is
    // returned to the caller.
    if (_local_mode() && out.empty()) {
      throw lp::LocalProviderError(lp::LOCAL_RESPONSE_INVALID, EMPTY_TRANSLATION, {},
                                   _local_provider_secrets());
    }
    return out;
  } catch (const std::exception& e) {
    // Logged here and then rethrown unchanged, so the caller still decides whether to keep the
    // original line or give up.
    log_line(std::string("[ExternalTranslation] Failed: ") + e.what());
    throw;
  }
}

// Returns one entry for each line of the chunk, in order, or throws in local mode; translate_batch
// relies on that to keep positions aligned.
std::vector<std::string> LLMTranslator::_translate_chunk_line_by_line(const std::vector<std::string>& chunk,
                                                                      std::string_view target_lang,
                                                                      const std::vector<std::int64_t>& budgets) {
  const bool local = _local_mode();
  const FirstPassOptions guard{local, _local_provider_secrets(), !local};
  std::vector<std::string> out;
  out.reserve(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const std::string& line = chunk[i];
    try {
      std::optional<std::int64_t> budget;
      // budgets is empty when the batch runs without them, so the index is checked first. Without
      // an entry, or with 0, the line gets the complete-meaning prompt.
      if (i < budgets.size() && budgets[i] != 0) budget = budgets[i];
      const std::string translated = translate(line, target_lang, budget);
      out.push_back(_sanitize_first_pass_output(line, ReplyValue::string(translated), line,
                                                "BatchTranslation", guard));
    } catch (const std::exception& e) {
      if (local) throw;
      log_line(std::string("[BatchTranslation] Single-line fallback failed, keeping original: ") + e.what());
      // The untranslated line keeps its place, so one failure costs one line and shifts none of
      // the others.
      out.push_back(line);
    }
  }
  return out;
}

// The result has one entry per text in the same order, whichever path each chunk takes. A request
// that fails after its retries is not caught here, so the call throws and the chunks already done
// are not returned.
std::vector<std::string> LLMTranslator::translate_batch(const std::vector<std::string>& texts,
                                                        std::string_view target_lang,
                                                        std::string_view prompt_style,
                                                        const std::vector<std::int64_t>& budgets) {
  require_external();
  const PromptPreset& preset = prompt_preset(prompt_style);
  // Budgets of a different length cannot be matched to lines, so they are ignored as a whole and
  // plain strings are sent.
  const bool use_budgets = !budgets.empty() && budgets.size() == texts.size();
  std::string system = fill_prompt(preset.system, target_lang);
  system += use_budgets ? BUDGET_RULE : COMPLETE_MEANING_RULE;
  const bool local = _local_mode();
  const lp::Secrets secrets = _local_provider_secrets();
  const FirstPassOptions guard{local, secrets, !local};
  const std::string url = _chat_url();

  std::vector<std::string> result;
  result.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += kBatchSize) {
    const std::size_t end = std::min(texts.size(), start + kBatchSize);
    const std::vector<std::string> chunk(texts.begin() + start, texts.begin() + end);
    std::vector<std::int64_t> chunk_budgets;
    if (use_budgets) chunk_budgets.assign(budgets.begin() + start, budgets.begin() + end);

    json::Json input = json::Json::array();
    for (std::size_t j = 0; j < chunk.size(); ++j) {
      if (use_budgets) {
        json::Json item = json::Json::object();
        item["src"] = chunk[j];
        // Marks a line only when it is longer than its budget: length 27 with a budget of 20 is
        // tight, length 18 is not. The check for a positive budget also keeps the cast to unsigned
        // from turning a negative value into a huge one.
        if (chunk_budgets[j] > 0 &&
            _text_length(chunk[j]) > static_cast<std::uint64_t>(chunk_budgets[j])) {
          item["tight"] = true;
        }
        input.push_back(std::move(item));
      } else {
        input.push_back(chunk[j]);
      }
    }
    const std::string user = fill_prompt(preset.user_tmpl, target_lang, json::dumps(input));
    const json::Json payload = chat_payload(model_name_, system, user, 0.3);
    // Stands outside the try block: when retries and the fallback model have failed, sending the
    // same lines one by one is not attempted.
    const ChatResponse response =
        _post_with_model_fallback(url, payload, pass_timeout(), 3, "BatchTranslation");

    try {
      const ReplyValue reply = response.json();
      const ReplyValue* choices = reply.find("choices");
      // Status 200 alone does not prove a usable answer; a reply with missing or empty choices is
      // an error here and in cloud mode leads to the line-by-line path.
      if (choices == nullptr || !truthy(*choices)) {
        throw std::runtime_error("Batch translation gateway route failure: expected LLM choices but got " +
                                 text::cut(text::decode_lossy(render_reply(reply)), 300));
      }
      const std::string reply_text = array_reply_text(reply_content(reply)->str());
      const std::optional<ReplyValue> parsed = _parse_translation_array(reply_text);
      if (!parsed || !parsed->is_list()) {
        if (local) {
          throw lp::LocalProviderError(lp::LOCAL_RESPONSE_INVALID, "本地语言模型没有返回 JSON 字符串数组。",
                                       lp::UserDetail(reply_text), secrets);
        }
        throw std::runtime_error("Batch translation parse failed: " + cut_points(reply_text, 200));
      }
      const ReplyValue::Items& items = parsed->items();
      // With nine answers for ten lines nothing tells which line was dropped, so none of them is
      // used.
      if (items.size() != chunk.size()) {
        if (local) {
          throw lp::LocalProviderError(lp::LOCAL_RESPONSE_INVALID, "本地语言模型返回的翻译数量与输入不一致。",
                                       reply_detail(*parsed), secrets);
        }
        throw std::runtime_error(fmt::format(
            "Batch translation length mismatch. Expected {}, got {}; positional mapping is ambiguous.",
            chunk.size(), items.size()));
      }
      // Collected apart from result, so that an exception halfway through the chunk leaves nothing
      // behind; otherwise the line-by-line path would add those lines a second time.
      std::vector<std::string> outputs;
      outputs.reserve(chunk.size());
      for (std::size_t j = 0; j < chunk.size(); ++j) {
        outputs.push_back(_sanitize_first_pass_output(chunk[j], items[j], chunk[j], "BatchTranslation", guard));
      }
      for (auto& o : outputs) result.push_back(std::move(o));
    } catch (const std::exception& e) {
      // Local mode reports the bad reply to the caller and does not ask line by line.
      if (local) throw;
      log_line(std::string("[BatchTranslation] Parse failed, falling back line-by-line: ") + e.what());
      for (auto& o : _translate_chunk_line_by_line(chunk, target_lang, chunk_budgets)) {
        result.push_back(std::move(o));
      }
    }
  }
  return result;
}

// Wraps each text in an optional so that both overloads share one implementation.
std::string LLMTranslator::summarize_for_polish(const std::vector<std::string>& texts,
                                                std::string_view target_lang) {
  return summarize_for_polish(std::vector<std::optional<std::string>>(texts.begin(), texts.end()),
                              target_lang);
}

std::string LLMTranslator::summarize_for_polish(const std::vector<std::optional<std::string>>& texts,
                                                std::string_view target_lang) {
  // The brief is only a help for later passes, so an unusable translator gives "" here where
  // translate would throw.
  if (!use_external_) return "";
  std::string joined;
  bool first = true;
  for (const auto& t : texts) {
    // Missing and blank lines are left out and add no separator, so joined has no empty rows from
    // them.
    if (!t || text::strip(*t).empty()) continue;
    if (!first) joined += '\n';
    joined += *t;
    first = false;
  }
  if (text::strip(joined).empty()) return "";
  // Long input keeps its beginning and its end: with a limit of 10, twelve characters become the
  // first five, a "..." line and the last five. Working on code points keeps both cuts off the
  // middle of a character, and the marker comes on top of the limit.
  if (text::length(joined) > SUMMARY_MAX_INPUT_CHARS) {
    const std::u32string cps = text::to_u32(joined);
    const std::size_t half = SUMMARY_MAX_INPUT_CHARS / 2;
    const std::u32string_view all(cps);
    joined = text::to_utf8(all.substr(0, half)) + "\n...\n" + text::to_utf8(all.substr(all.size() - half));
  }
  std::string system;
  system.append(kSummaryPiece1).append(target_lang).append(kSummaryPiece2).append(target_lang).append(kSummaryPiece3);
  const json::Json payload = chat_payload(model_name_, system, "Source subtitles:\n" + joined, 0.3);
  try {
    const ChatResponse response =
        _post_with_model_fallback(_chat_url(), payload, pass_timeout(), 2, "ContextSummary");
    const ReplyValue* content = nullptr;
    const ReplyValue reply = response.json();
    content = reply_content(reply);
    if (content == nullptr) return "";
    // The word limit in the prompt is only a request to the model, so the length is also cut here.
    return cut_points(_clean_response(py_strip(std::string_view(content->str()))), SUMMARY_MAX_CHARS);
  } catch (const std::exception& e) {
    // In cloud mode a failed brief becomes "" and the caller can go on without it; local mode
    // passes the error on.
    if (_local_mode()) throw;
    log_line(std::string("[ContextSummary] Failed, polishing without background: ") + e.what());
    return "";
  }
}

void LLMTranslator::cleanup() {
  // session_ is empty in local mode, and local_ is null in cloud mode, so one of the two is
  // closed.
  if (session_) session_->close();
  if (local_ != nullptr) local_->close();
  log_line("LLM cleanup complete.");
}

}  // namespace qvn::translation
