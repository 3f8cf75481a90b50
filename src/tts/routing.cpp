/*
 * Turns a free-form service name into a provider and a model, and tests language names against
 * lists of markers. Service names are normalised first and then matched whole against constant
 * tables, whereas languages are matched by substring. Nothing here fails: an unknown service goes
 * to IndexTTS2 and an unknown model gives none.
 */
#include "tts/routing.h"

#include <algorithm>

#include "base/text.h"

namespace qvn::tts {

namespace {

// Entries must be lower case, because they are compared with a lower-cased alias. The sizes must
// match too: a spare slot would be an empty string, which a blank alias would match.
constexpr std::array<std::string_view, 5> kIndexAliases = {"auto", "index", "indextts", "indextts2", "siliconflow"};
constexpr std::array<std::string_view, 4> kVCloneAliases = {"vclone", "vc", "advanced_clone", "clone_plus"};
constexpr std::array<std::string_view, 11> kElevenLabsAliases = {
    "elevenlabs",    "eleven_labs",       "11labs",        "eleven",    "elevenlabs_flash",      "eleven_flash",
    "eleven_flash_v2_5", "elevenlabs_v3", "eleven_v3",     "elevenlabs_v2", "eleven_multilingual_v2"};

// Each alias here also has to be in kElevenLabsAliases; otherwise it would name a model while
// being routed to IndexTTS2.
struct ModelRow {
  std::array<std::string_view, 3> aliases;
  std::string_view model;
};
constexpr std::array<ModelRow, 3> kModels = {{
    {{"elevenlabs_flash", "eleven_flash", "eleven_flash_v2_5"}, "eleven_flash_v2_5"},
    {{"elevenlabs_v3", "eleven_v3", ""}, "eleven_v3"},
    {{"elevenlabs_v2", "eleven_multilingual_v2", ""}, "eleven_multilingual_v2"},
}};

constexpr std::array<std::string_view, 3> kBasicLanguageMarkers = {"chinese", "mandarin", "english"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view alias) {
  return std::find(table.begin(), table.end(), alias) != table.end();
}

template <std::size_t N>
bool has_marker(std::string_view language, const std::array<std::string_view, N>& markers) {
  // An empty name means that no language is known, and that does not block synthesis.
  if (language.empty()) return true;
  const std::string lowered = text::lower(language);
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
}

}  // namespace

std::string_view provider_id(TtsProvider provider) {
  // There is no default label, so a compiler can warn when a new provider lacks a case.
  switch (provider) {
    case TtsProvider::VClone: return "vclone";
    case TtsProvider::ElevenLabs: return "elevenlabs";
    case TtsProvider::IndexTTS2: break;
  }
  return "indextts2";
}

std::string normalize_tts_alias(std::string_view service) {
  // Only a truly empty name gets the default; "   " is stripped to an empty alias, which is in no
  // table.
  return text::lower(text::strip(service.empty() ? std::string_view("indextts2") : service));
}

bool is_indextts2_alias(std::string_view service) { return contains(kIndexAliases, normalize_tts_alias(service)); }

TtsProvider resolve_tts_service(std::string_view service) {
  const std::string alias = normalize_tts_alias(service);
  if (contains(kIndexAliases, alias)) return TtsProvider::IndexTTS2;
  if (contains(kVCloneAliases, alias)) return TtsProvider::VClone;
  if (contains(kElevenLabsAliases, alias)) return TtsProvider::ElevenLabs;
  // Unknown and blank aliases end here. The tables share no entry, so the order of the checks does
  // not matter.
  return TtsProvider::IndexTTS2;
}

std::optional<std::string> elevenlabs_model_for_service(std::string_view service) {
  const std::string alias = normalize_tts_alias(service);
  if (alias.empty()) return std::nullopt;  // the rows' unused slots are empty
  for (const ModelRow& row : kModels) {
    if (contains(row.aliases, alias)) return std::string(row.model);
  }
  return std::nullopt;
}

bool is_supported_tts_language(std::string_view language) { return has_marker(language, kBasicLanguageMarkers); }

bool is_vclone_supported_language(std::string_view language) { return has_marker(language, VCLONE_LANGUAGE_TOKENS); }

}  // namespace qvn::tts
