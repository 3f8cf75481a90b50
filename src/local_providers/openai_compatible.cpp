/*
 * Sends chat and probe requests to the configured model service and checks each answer before
 * handing it back. A chat call copies the permitted payload keys, forces the model and streaming
 * settings, and returns the whole reply once its first choice is known to hold text. A probe
 * derives its address from the configuration, collects a bounded list of model ids and, for
 * protocols other than openai, adds the languages the service declares. Both use the same http_
 * client and configuration, and both refuse text that echoes a configured secret.
 */
#include "local_providers/openai_compatible.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "local_providers/capabilities.h"

namespace qvn::local_providers {

namespace {

using json::Json;

constexpr std::string_view kMissingContent = "本地语言模型响应缺少 choices[0].message.content。";
constexpr std::string_view kContentNotText = "本地语言模型返回的 content 不是文本。";

bool is_chat_key(const std::string& key) {
  return std::find(CHAT_REQUEST_KEYS.begin(), CHAT_REQUEST_KEYS.end(), key) != CHAT_REQUEST_KEYS.end();
}

// choices[0].message.content, or null when the path cannot be followed.
const Json* message_content(const Json& reply) {
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = choices->front();
  if (!first.is_object()) return nullptr;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end()) return nullptr;
  // The pointer leads into reply and is valid only while reply lives. A content of JSON null is
  // returned as found, so it fails the caller's text check, not the missing-content one.
  return &*content;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Json capability_json(const LocalProviderLanguageCapability& capability) {
  Json items = Json::array();
  for (const auto& item : capability.items()) {
    Json row = Json::object();
    row["language"] = item.language;
    row["request_value"] = item.request_value;
    // The label is left out when empty, so readers must treat it as optional.
    if (!item.label.empty()) row["label"] = item.label;
    items.push_back(std::move(row));
  }
  Json out = Json::object();
  out["mode"] = capability.mode();
  out["source"] = capability.source();
  out["items"] = std::move(items);
  return out;
}

}  // namespace

LocalOpenAIProvider::LocalOpenAIProvider(LocalProviderConfig config) : http_(std::move(config)) {}

void LocalOpenAIProvider::close() { http_.close(); }

Json LocalOpenAIProvider::chat_completions(const Json& payload) {
  Json body = Json::object();
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      if (is_chat_key(key)) body[key] = value;
    }
  }
  // Set after the copy, so a model or stream value in the caller's payload cannot win. Streaming
  // is off because the answer is read as one JSON document.
  body["model"] = config().model();
  body["stream"] = false;

  LocalRequest request;
  request.method = "POST";
  request.url = http_.endpoint("chat/completions");
  request.json_body = std::move(body);
  Json reply = http_.request_json(request);

  const Secrets secrets = config().secrets();
  const Json* content = message_content(reply);
  if (content == nullptr) throw LocalProviderError(LOCAL_RESPONSE_INVALID, kMissingContent, reply, secrets);
  if (!content->is_string()) throw LocalProviderError(LOCAL_RESPONSE_INVALID, kContentNotText, reply, secrets);
  reject_configured_secret_echo(content->get<std::string>(), secrets);
  return reply;
}

// For openai, a base of host/v1/chat/completions with the endpoint path /chat/completions is cut
// back to host/v1 and gives host/v1/models. A base that does not end in that path only loses its
// trailing slashes. Other protocols ask for capabilities below their tts/generate address.
std::string LocalOpenAIProvider::probe_url() const {
  if (config().protocol() == "openai") {
    std::string base = strip_trailing_slashes(config().base_url());
    if (!config().endpoint_path().empty()) {
      std::string_view path = config().endpoint_path();
      while (!path.empty() && path.front() == '/') path.remove_prefix(1);
      const std::string suffix = "/" + std::string(path);
      if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
        base = strip_trailing_slashes(base.substr(0, base.size() - suffix.size()));
      }
    }
    return base + "/models";
  }
  return strip_trailing_slashes(http_.endpoint("tts/generate")) + "/capabilities";
}

Json LocalOpenAIProvider::probe() {
  LocalRequest request;
  request.method = "GET";
  request.url = probe_url();
  const Json answer = http_.request_json(request);

  // The ids are shown to the user: an answer that echoes a credential in
  // one of them is refused like any other echo.
  const Secrets secrets = config().secrets();
  Json models = Json::array();
  auto data = answer.find("data");
  if (data != answer.end() && data->is_array()) {
    // The limit counts elements looked at, not ids kept, so skipped entries use it up too.
    const std::size_t n = std::min(data->size(), PROBE_MAX_MODELS);
    for (std::size_t i = 0; i < n; ++i) {
      const Json& element = (*data)[i];
      if (!element.is_object()) continue;
      auto id = element.find("id");
      if (id == element.end() || id->is_null()) continue;
      const std::string text = json::py_str(*id);
      // Checked before the cut, since a secret crossing the length limit would otherwise be
      // shortened and no longer match whole.
      reject_configured_secret_echo(text, secrets);
      models.push_back(text::cut(text, PROBE_MAX_MODEL_CHARS));
    }
  }
  // With no usable ids there is nothing to contradict the configured model, so it counts as
  // available. Otherwise one listed id must equal it exactly.
  bool available = models.empty();
  for (const auto& id : models) available = available || id.get<std::string>() == config().model();

  Json result = Json::object();
  result["success"] = true;
  result["stage"] = config().stage();
  result["protocol"] = config().protocol();
  result["models"] = std::move(models);
  result["configured_model_available"] = available;
  if (config().protocol() != "openai") {
    // Languages inside capabilities win over a top-level languages member. With neither, null goes
    // to the parser.
    Json declared = nullptr;
    auto capabilities = answer.find("capabilities");
    if (capabilities != answer.end() && capabilities->is_object() && capabilities->contains("languages")) {
      declared = (*capabilities)["languages"];
    } else if (auto languages = answer.find("languages"); languages != answer.end()) {
      declared = *languages;
    }
    result["language_capability"] =
        capability_json(parse_advertised_language_capability(declared, secrets));
  }
  return result;
}

}  // namespace qvn::local_providers
