/*
 * Decides whether a line returned by a model may replace the text it was made from. Protected
 * values are extracted from both texts as token counts and compared, while the predicate and
 * modality checks look for something the current line has and the candidate has lost. The checkers
 * report a problem as a message, with an empty string meaning none, or as a bool.
 * _sanitize_first_pass_output chains the first-pass checks and turns a failure into a fallback
 * line or, when strict, an exception. The remaining checks are separate functions for the caller
 * to combine.
 */
#include "translation/output_guards.h"

#include <memory>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>

#include "base/console.h"
#include "translation/entity_scan.h"
#include "translation/py_regex.h"
#include "translation/wtf8.h"

namespace qvn::translation {

namespace {

constexpr std::u32string_view kTrailingPunctuation =
    U".,;:!?)]}\uFF0C\u3002\uFF01\uFF1F\uFF1B\uFF1A";

// Percentages, money and model tokens are scanned by hand (entity_scan.h):
// their patterns backtrack quadratically on long chains.
struct EntityPatterns {
  // The URL pattern runs up to whitespace, an angle bracket or a quote, so it also takes a closing
  // comma or full stop, which normalize_matches trims later. The spaced model pattern needs two
  // digits or more: "RTX 4090" matches and "RTX 4" does not. The number pattern refuses digits
  // touching a word character, so "1,234.5" is one number while "1080p" is none.
  PyRegex url{R"((?i)\b(?:https?://|www\.)[^\s<>\"']+)"};
  PyRegex spaced_model{R"(\b[A-Z][A-Z0-9]{1,11}(?:[- ][A-Z][A-Z0-9]{0,7})?\s+\d{2,}[A-Za-z]?\b)"};
  PyRegex number{R"((?<![\w])[+-]?\d+(?:[.,]\d+)*(?![\w]))"};
};

// Compiled once; ICU patterns are safe to share between threads.
const EntityPatterns& entity_patterns() {
  static const EntityPatterns patterns;
  return patterns;
}

// Keeps the order of MODALITY_PATTERNS, because modality_index gives one index that is used for
// both.
const std::vector<PyRegex>& modality_regexes() {
  static const std::vector<PyRegex> regexes = [] {
    std::vector<PyRegex> out;
    out.reserve(MODALITY_PATTERNS.size());
    for (const auto& row : MODALITY_PATTERNS) out.emplace_back(row.pattern, true);
    return out;
  }();
  return regexes;
}

// Folds compatibility forms, so full-width "５０％" and "50%" yield the same tokens. The normaliser
// is a shared ICU instance and must not be deleted.
icu::UnicodeString nfkc(const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("NFKC normaliser unavailable");
  icu::UnicodeString out = n->normalize(s, status);
  if (U_FAILURE(status)) throw std::runtime_error("NFKC normalisation failed");
  return out;
}

// Counts tokens after evening out spacing and, on request, case and trailing punctuation. With
// casefold, "RTX  4090" and "rtx 4090" give one entry, "rtx 4090", with count 2.
TokenCounts normalize_matches(const std::vector<std::u32string>& matches, bool casefold,
                              bool trim) {
  TokenCounts counts;
  for (const auto& m : matches) {
    const std::u32string stripped = py_strip(m);
    std::u32string token;
    bool in_space = false;
    for (char32_t c : stripped) {
      if (py_isspace(c)) {
        if (!in_space) token += U' ';
        in_space = true;
      } else {
        token += c;
        in_space = false;
      }
    }
    if (trim) token = rstrip_chars(token, kTrailingPunctuation);
    std::string text = wtf8_encode(token);
    if (casefold) text = from_unicode(to_unicode(text).foldCase(U_FOLD_CASE_DEFAULT));
    // A match that is empty after stripping and trimming is not counted.
    if (!text.empty()) ++counts[text];
  }
  return counts;
}

// Compares contents and counts but not positions: a number may move within the sentence, while "5
// and 5" shortened to "5" is a change. Numbers are compared as text, so "1,000" and "1.000"
// differ.
std::string entity_error(std::string_view before_text, std::string_view after_text,
                         std::initializer_list<std::string_view> kinds) {
  const ProtectedEntities before = _protected_entities(before_text);
  const ProtectedEntities after = _protected_entities(after_text);
  std::string changed;
  for (std::string_view kind : kinds) {
    if (before[kind] != after[kind]) {
      if (!changed.empty()) changed += ", ";
      changed += kind;
    }
  }
  return changed.empty() ? std::string() : std::string(PROTECTED_ENTITY_CHANGED) + changed;
}

// The root locale keeps lower-casing independent of the machine; under a Turkish locale "I" would
// become a dotless i and "ITALIAN" would match no row.
std::string lower_stripped(std::string_view s) {
  icu::UnicodeString u = to_unicode(py_strip(s));
  u.toLower(icu::Locale::getRoot());
  return from_unicode(u);
}

// Matches by prefix, so "english (uk)" finds the English row. The name must already be stripped
// and lower-cased; -1 means no row fits.
int modality_index(std::string_view lang) {
  for (std::size_t i = 0; i < MODALITY_PATTERNS.size(); ++i) {
    if (lang.substr(0, MODALITY_PATTERNS[i].lang.size()) == MODALITY_PATTERNS[i].lang) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Covers the embeddings and overrides with their terminator, U+202A to U+202E, and the isolates
// with theirs, U+2066 to U+2069.
bool bidi_override_or_isolate(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void log_rejection(std::string_view context, std::string_view what) {
  console::print_line(std::string("[") + std::string(context) + "] " + std::string(what));
  console::flush();
}

}  // namespace

const TokenCounts& ProtectedEntities::operator[](std::string_view kind) const {
  if (kind == "url") return url;
  if (kind == "percentage") return percentage;
  if (kind == "money") return money;
  if (kind == "model") return model;
  if (kind == "number") return number;
  throw std::invalid_argument("unknown entity kind");
}

namespace {

std::vector<std::u32string> to_u32(const std::vector<icu::UnicodeString>& matches) {
  std::vector<std::u32string> out;
  out.reserve(matches.size());
  for (const auto& m : matches) out.push_back(wtf8_decode(from_unicode(m)));
  return out;
}

}  // namespace

// Normalises first, then finds URLs and blanks them out, so digits and names inside an address do
// not count as numbers or models. Percentages and money are scanned in the full text. Kinds may
// overlap: "RTX 4090" gives the model "rtx 4090" and also the number "4090".
ProtectedEntities _protected_entities(std::string_view text) {
  const EntityPatterns& p = entity_patterns();
  const icu::UnicodeString value = nfkc(to_unicode(text));
  const auto urls = p.url.find_all(value);
  icu::UnicodeString without_urls = value;
  // Uses the untrimmed match, and leaves a space so that the words on either side do not run
  // together.
  for (const auto& u : urls) without_urls.findAndReplace(u, icu::UnicodeString(u' '));
  const std::u32string value32 = wtf8_decode(from_unicode(value));
  const std::u32string without32 = wtf8_decode(from_unicode(without_urls));
  auto models = scan_model_tokens(without32);
  for (auto& m : to_u32(p.spaced_model.find_all(without_urls))) models.push_back(std::move(m));

  ProtectedEntities e;
  e.url = normalize_matches(to_u32(urls), false, true);
  e.percentage = normalize_matches(scan_percentages(value32), true, false);
  e.money = normalize_matches(scan_money(value32), true, false);
  e.model = normalize_matches(models, true, true);
  e.number = normalize_matches(to_u32(p.number.find_all(without_urls)), false, false);
  return e;
}

std::string _protected_entity_error(std::string_view current, std::string_view candidate) {
  return entity_error(current, candidate, {"url", "percentage", "money", "model", "number"});
}

std::string _first_pass_entity_error(std::string_view source, std::string_view candidate) {
  // "50%" turned into "50 Prozent" passes, because the number 50 is still there.
  return entity_error(source, candidate, {"url", "model", "number"});
}

std::string_view _modality_pattern(std::string_view target_lang) {
  const int i = modality_index(lower_stripped(target_lang));
  return i < 0 ? std::string_view() : MODALITY_PATTERNS[static_cast<std::size_t>(i)].pattern;
}

// Japanese text passes when its last character is hiragana: "行きます。" ends in "す" and passes, "東京。"
// ends in "京" and fails. Korean text needs one of the listed endings. Other languages pass with
// any text left after the tail punctuation is removed, so a line of punctuation alone fails in
// every language.
bool _ends_with_predicate(std::string_view text, std::string_view lang) {
  const std::u32string stripped =
      rstrip_chars(py_strip(wtf8_decode(text)), SENTENCE_TAIL_PUNCTUATION);
  if (stripped.empty()) return false;
  if (lang.substr(0, 8) == "japanese") return stripped.back() >= 0x3040 && stripped.back() <= 0x309F;
  if (lang.substr(0, 6) == "korean") {
    for (std::u32string_view ending : KOREAN_PREDICATE_ENDINGS) {
      if (stripped.size() >= ending.size() &&
          std::u32string_view(stripped).substr(stripped.size() - ending.size()) == ending) {
        return true;
      }
    }
    return false;
  }
  return true;
}

// Reports losses and not gains: a current line without predicate or modal word sets no demand on
// the candidate. The predicate is checked first and hides a modality loss. In a language without a
// modality row, the predicate check still runs.
std::string _meaning_regression_error(std::string_view current, std::string_view candidate,
                                      std::string_view target_lang) {
  const std::string lang = lower_stripped(target_lang);
  if (_ends_with_predicate(current, lang) && !_ends_with_predicate(candidate, lang)) {
    return std::string(LOST_PREDICATE);
  }
  const int i = modality_index(lang);
  if (i >= 0) {
    const PyRegex& modal = modality_regexes()[static_cast<std::size_t>(i)];
    // One modal word from the language's row is enough for the candidate; it need not be the same
    // word.
    if (modal.search(to_unicode(current)) && !modal.search(to_unicode(candidate))) {
      return std::string(LOST_MODALITY);
    }
  }
  return {};
}

std::size_t _text_length(std::string_view text) { return utf16_units(text); }

// Tab, line feed and carriage return are allowed here, unlike in the first-pass check. Lone
// surrogates can turn up because the text is decoded as WTF-8.
bool _unsafe_compression_output(std::string_view text) {
  for (char32_t c : wtf8_decode(text)) {
    if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0x7F || is_surrogate(c) ||
        bidi_override_or_isolate(c)) {
      return true;
    }
  }
  return false;
}

bool _unsafe_first_pass_output(std::string_view text) {
  for (char32_t c : wtf8_decode(text)) {
    // Refuses every C0 control including tab and line feed, so a draft must be a single line. The
    // C1 range and the invisible direction marks U+061C, U+200E and U+200F are refused as well.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_surrogate(c) || c == 0x061C || c == 0x200E ||
        c == 0x200F || bidi_override_or_isolate(c)) {
      return true;
    }
  }
  return false;
}

local_providers::UserDetail reply_detail(const ReplyValue& reply) {
  // A null reply has no detail to show, not the text "None".
  if (reply.is_none()) return {};
  // A list or map that JSON cannot express (a set or a key of its own
  // kind, NaN, infinity) shows in its Python form.
  if (reply.is_list() || reply.is_dict()) {
    if (auto j = reply.to_json(); j && json::is_strict_json(*j)) return *j;
  }
  return reply.py_str();
}

namespace {

// Does not return, so the strict branches below need no return of their own. Without a reply the
// error carries an empty detail.
[[noreturn]] void reject(std::string_view message, const std::optional<ReplyValue>& reply,
                         const std::vector<std::string>& secrets) {
  throw local_providers::LocalProviderError("LOCAL_RESPONSE_INVALID", message,
                                            reply ? reply_detail(*reply) : local_providers::UserDetail(),
                                            secrets);
}

}  // namespace

std::string _sanitize_first_pass_output(std::string_view source, const ReplyValue& candidate,
                                        std::optional<std::string_view> fallback,
                                        std::string_view context,
                                        const FirstPassOptions& options) {
  // A blank fallback counts as absent and the source takes its place. The fallback is returned as
  // it was given, neither stripped nor checked.
  const bool usable_fallback = fallback && !py_strip(*fallback).empty();
  const std::string safe_fallback(usable_fallback ? *fallback : source);

  if (!candidate.is_str()) {
    if (options.strict) {
      reject(NON_TEXT_TRANSLATION, candidate, options.secrets);
    }
    log_rejection(context, "Rejected non-string result; keeping fallback.");
    return safe_fallback;
  }
  // The checks from here on run on the stripped text, so a line break at the end of a reply does
  // no harm, while a strict error still shows the reply as it arrived.
  const std::string cleaned = py_strip(candidate.str());
  if (cleaned.empty()) {
    if (options.strict) reject(EMPTY_TRANSLATION, std::nullopt, {});
    log_rejection(context, "Rejected empty result; keeping fallback.");
    return safe_fallback;
  }
  if (options.validate_content && _unsafe_first_pass_output(cleaned)) {
    if (options.strict) {
      reject(UNSAFE_CONTROL_CHARACTERS, candidate, options.secrets);
    }
    log_rejection(context, "Rejected control/Bidi characters; keeping fallback.");
    return safe_fallback;
  }
  // Runs last, on text that has passed the character check. For source "Costs 5" and reply "Kostet
  // 6" the error names "number", and the log line includes it before the fallback is returned.
  const std::string error =
      options.validate_content ? _first_pass_entity_error(source, cleaned) : std::string();
  if (!error.empty()) {
    if (options.strict) {
      reject(PROTECTED_ENTITY_MODIFIED, candidate, options.secrets);
    }
    log_rejection(context, "Rejected result: " + error + "; keeping fallback.");
    return safe_fallback;
  }
  return cleaned;
}

}  // namespace qvn::translation
