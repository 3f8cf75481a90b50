/*
 * Checks language mappings and uses them to turn a task's language into the value sent to a local
 * service. A mapping from the envelope goes straight to validate_language_capability; one declared
 * by the service is first reshaped by parse_advertised_language_capability, passes the same
 * validator and is then searched for configured credentials. The resulting capability answers
 * resolve calls. The same fault carries a different error code depending on which of the two
 * declared the mapping.
 */
#include "local_providers/capabilities.h"

#include <algorithm>

#include "base/text.h"
#include "local_providers/text_rules.h"

namespace qvn::local_providers {

namespace {

using json::Json;

constexpr std::string_view kCapabilityInvalid = "本地服务语言能力配置无效。";
constexpr std::string_view kItemsCount = "本地服务语言映射为空或数量过多。";
constexpr std::string_view kItemInvalid = "本地服务语言映射格式无效。";
constexpr std::string_view kItemDuplicate = "本地服务语言映射包含重复语言。";
constexpr std::string_view kTaskLanguageInvalid = "当前任务的语言标识格式无效。";
constexpr std::string_view kAdvertisedInvalid = "本地服务声明的语言能力格式无效。";
constexpr std::string_view kAdvertisedItemInvalid = "本地服务声明的语言映射格式无效。";
constexpr std::string_view kAdvertisedConflict = "本地服务声明了冲突的语言请求值。";
constexpr std::string_view kAdvertisedSecret = "本地服务声明的语言能力包含已配置凭据，已拒绝显示。";

template <std::size_t N>
bool one_of(const Json& value, const std::array<std::string_view, N>& set) {
  // get_ref throws a JSON type error on anything but a string, so other types are turned away
  // first.
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Rejects unknown keys but not missing ones; callers find those through member, which returns null
// for them.
bool only_keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, _] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

const Json& member(const Json& object, const char* key) {
  // Static, so the reference returned for a missing key stays valid after the call. A missing key
  // and an explicit null look the same to callers.
  static const Json null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

// Tries the labels, then the request values, and only then lets the mode decide. Text that is the
// label of one row and the request value of another therefore follows the label.
std::string LocalProviderLanguageCapability::resolve(const std::optional<std::string>& raw_language,
                                                     const LanguageFallback& fallback) const {
  const std::string language = trim_text(raw_language.value_or(std::string()));
  // Both limits apply to the trimmed text, so surrounding blanks neither count towards the 160
  // characters nor trigger a refusal.
  if (text::length(language) > MAX_LANGUAGE_CHARS || has_control_character(language)) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, kTaskLanguageInvalid);
  }
  // Folding goes further than lower case: "STRASSE" finds a row labelled "Straße".
  const std::string folded = text::casefold(language);
  for (const auto& item : items_) {
    if (text::casefold(item.language) == folded) return item.request_value;
  }
  for (const auto& item : items_) {
    // The task may already hold the value the service expects. The match is exact, so "EN" does
    // not pass for "en".
    if (item.request_value == language) return language;
  }
  // In list mode the mapping is complete, so the fallback is not consulted. The other modes let
  // unmapped text through.
  if (mode_ == "list") {
    throw LocalProviderError(LOCAL_LANGUAGE_UNSUPPORTED,
                             "当前本地配置未声明支持“" + (language.empty() ? std::string("（空）") : language) +
                                 "”，请检查语言映射。");
  }
  return fallback ? fallback(language) : language;
}

LocalProviderLanguageCapability parse_advertised_language_capability(const Json& raw,
                                                                     const Secrets& secrets) {
  if (raw.is_null()) return LocalProviderLanguageCapability("unknown", "advertised", {});
  // A "source" key is tolerated, but its value is ignored and replaced below.
  if (!raw.is_object() || !only_keys(raw, {"mode", "source", "items"})) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, kAdvertisedInvalid);
  }
  const Json& raw_items = member(raw, "items");
  if (!raw_items.is_array()) throw LocalProviderError(LOCAL_RESPONSE_INVALID, kAdvertisedInvalid);

  // Every row is brought into the envelope's shape before any is validated.
  Json items = Json::array();
  for (const auto& element : raw_items) {
    if (!element.is_object() || !only_keys(element, {"language", "request_value", "requestValue", "label"})) {
      throw LocalProviderError(LOCAL_RESPONSE_INVALID, kAdvertisedItemInvalid);
    }
    const bool camel = element.contains("requestValue");
    // Both spellings in one row are refused even when their values agree, so there is no order of
    // preference to remember.
    if (camel && element.contains("request_value")) {
      throw LocalProviderError(LOCAL_RESPONSE_INVALID, kAdvertisedConflict);
    }
    Json converted = Json::object();
    // A missing field is copied as null here and refused by the validator, which keeps this loop
    // to the shape alone.
    converted["language"] = member(element, "language");
    converted["request_value"] = member(element, camel ? "requestValue" : "request_value");
    if (element.contains("label")) converted["label"] = element.at("label");
    items.push_back(std::move(converted));
  }
  Json shaped = Json::object();
  shaped["mode"] = member(raw, "mode");
  shaped["source"] = "advertised";
  shaped["items"] = std::move(items);

  LocalProviderLanguageCapability capability;
  try {
    // The validator reports LOCAL_CAPABILITY_MISMATCH, which would blame the configuration. The
    // catch turns each of its refusals into a single fault of the service's response.
    capability = detail::validate_language_capability(shaped);
  } catch (const LocalProviderError&) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, kAdvertisedInvalid);
  }
  for (const auto& item : capability.items()) {
    for (const auto& secret : secrets) {
      // An empty string is found in every text, so one blank credential would refuse every
      // mapping.
      if (secret.empty()) continue;
      if (item.language.find(secret) != std::string::npos ||
          item.request_value.find(secret) != std::string::npos ||
          item.label.find(secret) != std::string::npos) {
        throw LocalProviderError(LOCAL_RESPONSE_INVALID, kAdvertisedSecret);
      }
    }
  }
  return capability;
}

namespace detail {

std::string bounded_language_string(const Json& value, std::string_view label) {
  std::string trimmed;
  // Any other type leaves the text empty and so falls into the same refusal as a blank string.
  if (value.is_string()) trimmed = trim_text(value.get_ref<const std::string&>());
  if (trimmed.empty() || text::length(trimmed) > MAX_LANGUAGE_CHARS || has_control_character(trimmed)) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地服务" + std::string(label) + "格式无效。");
  }
  return trimmed;
}

LocalProviderLanguageCapability validate_language_capability(const Json& raw) {
  if (raw.is_null()) return {};
  if (!raw.is_object() || !only_keys(raw, {"mode", "source", "items"})) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, kCapabilityInvalid);
  }
  const Json& mode = member(raw, "mode");
  const Json& source = member(raw, "source");
  const Json& items = member(raw, "items");
  if (!one_of(mode, LANGUAGE_MODES) || !one_of(source, LANGUAGE_SOURCES) || !items.is_array()) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, kCapabilityInvalid);
  }
  const std::string mode_text = mode.get<std::string>();
  // A list without rows could resolve nothing, so it is refused; the other modes may have none.
  // The upper limit also bounds the linear duplicate search below.
  if (items.size() > MAX_LANGUAGE_ITEMS || (mode_text == "list" && items.empty())) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, kItemsCount);
  }
  std::vector<LocalProviderLanguageItem> rows;
  std::vector<std::string> folded_seen;
  for (const auto& element : items) {
    if (!element.is_object() || !only_keys(element, {"language", "request_value", "label"})) {
      throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, kItemInvalid);
    }
    LocalProviderLanguageItem row;
    row.language = bounded_language_string(member(element, "language"), "语言标识");
    // Labels are compared in the form resolve uses. "ß" and "SS" both fold to "ss", and the second
    // row could never be reached.
    std::string folded = text::casefold(row.language);
    if (std::find(folded_seen.begin(), folded_seen.end(), folded) != folded_seen.end()) {
      throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, kItemDuplicate);
    }
    folded_seen.push_back(std::move(folded));
    // Read after the duplicate check, so a repeated label is reported before a bad request value.
    // Request values may repeat, since several labels can share one.
    row.request_value = bounded_language_string(member(element, "request_value"), "语言请求值");
    const Json& label = member(element, "label");
    // Null or missing means no display name, but a label that is given must not be blank.
    if (!label.is_null()) row.label = bounded_language_string(label, "语言名称");
    rows.push_back(std::move(row));
  }
  return LocalProviderLanguageCapability(mode_text, source.get<std::string>(), std::move(rows));
}

}  // namespace detail

}  // namespace qvn::local_providers
