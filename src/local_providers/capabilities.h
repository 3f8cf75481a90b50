// Language capabilities: how the pipeline's language labels map to the
// values a local service expects, whether unmapped labels may pass, and who
// declared the mapping (the envelope, or the service itself).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "local_providers/errors.h"

namespace qvn::local_providers {

struct LocalProviderLanguageItem {
  std::string language;       // pipeline label, matched after case folding
  std::string request_value;  // sent to the service, matched exactly
  std::string label;          // display name, may be empty

  bool operator==(const LocalProviderLanguageItem&) const = default;
};

using LanguageFallback = std::function<std::string(const std::string&)>;

class LocalProviderLanguageCapability {
 public:
  LocalProviderLanguageCapability() = default;
  LocalProviderLanguageCapability(std::string mode, std::string source,
                                  std::vector<LocalProviderLanguageItem> items)
      : mode_(std::move(mode)), source_(std::move(source)), items_(std::move(items)) {}

  const std::string& mode() const { return mode_; }      // "all", "list", "unknown"
  const std::string& source() const { return source_; }  // "manual", "advertised"
  const std::vector<LocalProviderLanguageItem>& items() const { return items_; }

  // The value to send for a pipeline label (nullopt and "" are the empty
  // label). Throws LocalProviderError.
  std::string resolve(const std::optional<std::string>& raw_language,
                      const LanguageFallback& fallback = {}) const;

  bool operator==(const LocalProviderLanguageCapability&) const = default;

 private:
  std::string mode_ = "unknown";
  std::string source_ = "manual";
  std::vector<LocalProviderLanguageItem> items_;
};

inline constexpr std::size_t MAX_LANGUAGE_ITEMS = 256;
inline constexpr std::size_t MAX_LANGUAGE_CHARS = 160;

// The service's declared languages (null: none declared) in the envelope's
// shape, validated; source is always "advertised". Throws LocalProviderError
// (LOCAL_RESPONSE_INVALID), also when a row holds a configured credential.
LocalProviderLanguageCapability parse_advertised_language_capability(const json::Json& raw,
                                                                     const Secrets& secrets = {});

namespace detail {

inline constexpr std::array<std::string_view, 3> LANGUAGE_MODES = {"all", "list", "unknown"};
inline constexpr std::array<std::string_view, 2> LANGUAGE_SOURCES = {"manual", "advertised"};

// A trimmed string of 1 to 160 characters without control characters;
// throws "本地服务" + label + "格式无效。" otherwise.
std::string bounded_language_string(const json::Json& value, std::string_view label);

// The envelope's "language_capability" (null: the default capability).
// Throws LocalProviderError (LOCAL_CAPABILITY_MISMATCH).
LocalProviderLanguageCapability validate_language_capability(const json::Json& raw);

}  // namespace detail

}  // namespace qvn::local_providers
