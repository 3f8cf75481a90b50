#include "asr/engine_utterance.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>

#include "base/text.h"

namespace qvn::asr {

namespace {

double number_or_zero(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

std::u32string text_or_empty(const json::Json& obj) {
  auto it = obj.find("text");
  if (it == obj.end() || !it->is_string()) return {};
  return text::to_u32(it->get_ref<const std::string&>());
}

}  // namespace

EngineUtterance engine_utterance_from_json(const json::Json& value) {
  EngineUtterance u;
  if (!value.is_object()) return u;
  u.text = text_or_empty(value);
  u.start_time = number_or_zero(value, "start_time");
  u.end_time = number_or_zero(value, "end_time");
  if (auto add = value.find("additions"); add != value.end() && add->is_object()) {
    if (auto spk = add->find("speaker"); spk != add->end()) u.speaker = *spk;
  }
  if (auto words = value.find("words"); words != value.end() && words->is_array()) {
    u.words.reserve(words->size());
    for (const json::Json& w : *words) {
      EngineWord word;
      if (w.is_object()) {
        word.text = text_or_empty(w);
        word.start_time = number_or_zero(w, "start_time");
        word.end_time = number_or_zero(w, "end_time");
      }
      u.words.push_back(std::move(word));
    }
  }
  return u;
}

std::vector<EngineUtterance> engine_utterances_from_json(const json::Json& list) {
  std::vector<EngineUtterance> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const json::Json& item : list) out.push_back(engine_utterance_from_json(item));
  return out;
}

CueSpeaker CueSpeaker::from_label(const json::Json& label) {
  CueSpeaker s;
  s.value_ = label;
  if (!label.is_string()) return s;
  const std::string& raw = label.get_ref<const std::string&>();
  if (raw.empty()) return s;
  // Any Unicode decimal digits spell an integer, as Python's int() reads
  // them; other digit-like characters (superscripts) keep the label a text.
  std::string digits;
  for (char32_t c : text::to_u32(raw)) {
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return s;
    int d = u_charDigitValue(static_cast<UChar32>(c));
    if (d < 0 || d > 9) return s;
    if (digits.empty() && d == 0) continue;
    digits.push_back(static_cast<char>('0' + d));
  }
  if (digits.empty()) {
    s.value_ = json::Json(std::int64_t{0});
    return s;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      s.value_ = json::Json(static_cast<std::int64_t>(v));
    } else {
      s.value_ = json::Json(v);
    }
    return s;
  }
  s.value_ = json::Json(std::move(digits));
  s.big_ = true;
  return s;
}

}  // namespace qvn::asr
