/*
 * Converts the engine's JSON utterances into plain structs and speaker labels into comparable
 * values. Reading never rejects a malformed element: a member of the wrong type takes its default,
 * so a list keeps its length and positions. CueSpeaker::from_label is a separate step that works
 * on the speaker value kept here as sent.
 */
#include "asr/engine_utterance.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>

#include "base/text.h"

namespace qvn::asr {

namespace {

using namespace std::string_view_literals;
constexpr std::string_view kText = "text"sv;
constexpr std::string_view kStart = "start_time"sv;
constexpr std::string_view kEnd = "end_time"sv;
constexpr std::string_view kAdditions = "additions"sv;
constexpr std::string_view kWords = "words"sv;

double number_or_zero(const json::Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::u32string text_or_empty(const json::Json& v) {
  if (!v.is_string()) return {};
  const std::string& s = v.get_ref<const std::string&>();
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are copied directly; anything else goes through decode_one, whose size tells how
    // far to advance.
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    const text::CodePoint cp = text::decode_one(s, i);
    out.push_back(cp.cp);
    i += cp.size;
  }
  return out;
}

// One pass over the members: the object keeps them in a list, so a lookup
// per field would scan it again each time.
EngineWord word_from_json(const json::Json& value) {
  EngineWord w;
  if (!value.is_object()) return w;
  for (const auto& [key, v] : value.get_ref<const json::Json::object_t&>()) {
    if (key == kText) {
      w.text = text_or_empty(v);
    } else if (key == kStart) {
      w.start_time = number_or_zero(v);
    } else if (key == kEnd) {
      w.end_time = number_or_zero(v);
    }
  }
  return w;
}

}  // namespace

EngineUtterance engine_utterance_from_json(const json::Json& value) {
  EngineUtterance u;
  if (!value.is_object()) return u;
  for (const auto& [key, v] : value.get_ref<const json::Json::object_t&>()) {
    if (key == kText) {
      u.text = text_or_empty(v);
    } else if (key == kStart) {
      u.start_time = number_or_zero(v);
    } else if (key == kEnd) {
      u.end_time = number_or_zero(v);
    } else if (key == kAdditions) {
      // Without an object here, or without a speaker in it, u.speaker keeps its default null.
      if (v.is_object()) {
        if (auto spk = v.find("speaker"); spk != v.end()) u.speaker = *spk;
      }
    } else if (key == kWords && v.is_array()) {
      u.words.reserve(v.size());
      for (const json::Json& w : v) u.words.push_back(word_from_json(w));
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
  // The label is stored first, so each early return below leaves it exactly as sent.
  s.value_ = label;
  if (!label.is_string()) return s;
  const std::string& raw = label.get_ref<const std::string&>();
  if (raw.empty()) return s;
  // Any Unicode decimal digits spell an integer, as Python's int() reads
  // them; other digit-like characters (superscripts) keep the label a text.
  std::string digits;
  // One character that is not a decimal digit ends the conversion: "1a" stays a text, while digits
  // of another script are collected as their ASCII forms.
  for (char32_t c : text::to_u32(raw)) {
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return s;
    int d = u_charDigitValue(static_cast<UChar32>(c));
    if (d < 0 || d > 9) return s;
    // Leading zeros are skipped, so "007" collects just "7".
    if (digits.empty() && d == 0) continue;
    digits.push_back(static_cast<char>('0' + d));
  }
  // The label was not empty, so no digits left means that it was all zeros: "00" becomes 0.
  if (digits.empty()) {
    s.value_ = json::Json(std::int64_t{0});
    return s;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    // Values up to 9223372036854775807 are stored signed, and larger ones up to
    // 18446744073709551615 unsigned.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      s.value_ = json::Json(static_cast<std::int64_t>(v));
    } else {
      s.value_ = json::Json(v);
    }
    return s;
  }
  // Leading zeros are gone, so equal values have equal digits. Past the
  // toolkit's digit limit the label stays a text.
  json::ReadOptions exact;
  exact.exact_big_integers = true;
  // If the parse throws, the assignment never happens and value_ is still the original label,
  // leading zeros included.
  try {
    s.value_ = json::parse(digits, exact);
  } catch (const json::ParseError&) {
  }
  return s;
}

}  // namespace qvn::asr
