// The source-language labels the desktop shell offers, and the recognition
// language code each one stands for.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace qvn::asr {

struct LanguageEntry {
  std::string_view label;  // display label, compared exactly
  std::string_view code;   // BCP 47 tag handed to the recognition service
};

// In the order the shell lists them; the first three are the Chinese ones.
extern const std::array<LanguageEntry, 63> LANGUAGE_MAP;

inline constexpr std::string_view ASR_SOURCE_LANGUAGE_ERROR =
    "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。";

// The code of an exact label (no trimming, no case folding), or nullopt.
std::optional<std::string_view> find_language_code(std::string_view label);

// The code of a label as received from the caller (any JSON value); a label
// that is not text or not in the catalogue raises std::runtime_error with
// exactly ASR_SOURCE_LANGUAGE_ERROR.
std::string_view require_language_code(const json::Json& label);

}  // namespace qvn::asr
