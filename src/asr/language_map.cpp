/*
 * Holds the fixed table of source languages and looks codes up in it by exact label.
 * require_language_code wraps find_language_code for untyped input and turns both a non-string and
 * an unknown label into the same error.
 */
#include "asr/language_map.h"

#include <stdexcept>
#include <string>

namespace qvn::asr {

// A new row means raising the 63 here and in the header. Too small a count does not compile, but
// too large a one does, and the spare rows would have empty labels that an empty input matches.
const std::array<LanguageEntry, 63> LANGUAGE_MAP = {{
    {"Chinese (Mandarin, Mainland)", "zh-CN"},
    {"Chinese (Cantonese, Hong Kong)", "zh-HK"},
    {"Chinese (Traditional, Taiwan)", "zh-TW"},
    {"English", "en"},
    {"English (Australia)", "en-AU"},
    {"English (India)", "en-IN"},
    {"English (New Zealand)", "en-NZ"},
    {"English (United Kingdom)", "en-GB"},
    {"Japanese", "ja"},
    {"Korean", "ko"},
    {"French", "fr"},
    {"French (Canada)", "fr-CA"},
    {"German", "de"},
    {"German (Switzerland)", "de-CH"},
    {"Spanish", "es"},
    {"Spanish (Latin America)", "es-419"},
    {"Portuguese", "pt"},
    {"Portuguese (Brazil)", "pt-BR"},
    {"Portuguese (Portugal)", "pt-PT"},
    {"Russian", "ru"},
    {"Italian", "it"},
    {"Arabic", "ar"},
    {"Belarusian", "be"},
    {"Bengali", "bn"},
    {"Bosnian", "bs"},
    {"Bulgarian", "bg"},
    {"Catalan", "ca"},
    {"Croatian", "hr"},
    {"Czech", "cs"},
    {"Danish", "da"},
    {"Dutch", "nl"},
    {"Dutch (Belgium)", "nl-BE"},
    {"Estonian", "et"},
    {"Finnish", "fi"},
    {"Hebrew", "he"},
    {"Hindi", "hi"},
    {"Hindi (Latin)", "hi-Latn"},
    {"Hungarian", "hu"},
    {"Indonesian", "id"},
    {"Kannada", "kn"},
    {"Latvian", "lv"},
    {"Lithuanian", "lt"},
    {"Macedonian", "mk"},
    {"Malay", "ms"},
    {"Marathi", "mr"},
    {"Modern Greek", "el"},
    {"Norwegian", "no"},
    {"Persian", "fa"},
    {"Polish", "pl"},
    {"Romanian", "ro"},
    {"Serbian", "sr"},
    {"Slovak", "sk"},
    {"Slovenian", "sl"},
    {"Swedish", "sv"},
    {"Tagalog", "tl"},
    {"Tamasheq", "tmh"},
    {"Tamil", "ta"},
    {"Telugu", "te"},
    {"Thai", "th"},
    {"Turkish", "tr"},
    {"Ukrainian", "uk"},
    {"Urdu", "ur"},
    {"Vietnamese", "vi"},
}};

// Scans the table from the front. The returned view points at a string literal, so it outlives the
// label passed in.
std::optional<std::string_view> find_language_code(std::string_view label) {
  for (const LanguageEntry& e : LANGUAGE_MAP) {
    if (e.label == label) return e.code;
  }
  return std::nullopt;
}

std::string_view require_language_code(const json::Json& label) {
  // The type is checked before the string is taken by reference; null, numbers and arrays fall
  // through to the throw.
  if (label.is_string()) {
    if (auto code = find_language_code(label.get_ref<const std::string&>())) return *code;
  }
  throw std::runtime_error(std::string(ASR_SOURCE_LANGUAGE_ERROR));
}

}  // namespace qvn::asr
