/*
 * Runs three actions on a JSON document of subtitle segments: translating it, shortening lines
 * that exceed their budget, and building a context summary. Each public entry creates a translator
 * and runs its action inside guarded, which turns exceptions into a result object with an error.
 * The actions accept a bare list or an object holding "segments" or "items", and keep results
 * matched to the input by position. While they work, translation and compression print [PARTIAL]
 * events with texts and [PROGRESS] percentages, flushed line by line.
 */
#include "translation/stage_drivers.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/console.h"
#include "base/text.h"
#include "cli/debug_log.h"
#include "cli/failure_text.h"
#include "local_providers/errors.h"
#include "translation/ms_translate.h"
#include "translation/output_guards.h"

namespace qvn::translation {

namespace lp = local_providers;
using json::Json;

namespace {

void print_flushed(std::string_view line) {
  // Flushed at once, so a program reading the output through a pipe sees progress while the work
  // still runs.
  console::print_line(line);
  console::flush();
}

Json failure_result(const std::exception& e) {
  Json out = Json::object();
  out["success"] = false;
  out["error"] = e.what();
  return out;
}

// Input documents keep integers beyond 64 bits exactly, so keys the action
// does not read come back unchanged.
std::optional<Json> parse_document(const std::optional<std::string>& text) {
  // Absent and unparsable input both give nullopt; callers fall back to the raw string, or to ""
  // when there is none.
  if (!text) return std::nullopt;
  json::ReadOptions options;
  options.exact_big_integers = true;
  try {
    return json::parse(*text, options);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// The pointer refers into object and is valid only while that object is neither changed nor
// destroyed.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* non_empty_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  // An empty value counts as missing, which lets callers go on to the next key.
  return v != nullptr && !json::is_falsy(*v) ? v : nullptr;
}

std::string decimal(unsigned __int128 n) {
  std::string digits;
  do {
    // The lowest digit comes out first, so each one goes in front: 120 builds "0", "20", "120".
    // The do-while gives "0" for zero.
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

// ---------------------------------------------------------------- translate

Json translate_document(LLMTranslator& translator, const std::optional<std::string>& segments_json,
                        std::string_view target_lang, const StageOptions& options) {
  const bool local = translator._local_mode();
  const std::string& style = options.prompt_style;
  const std::string& tag = options.progress_tag;
  // The result for input that has no list of segments: one text and no summary.
  auto single_text = [&](std::string_view text) {
    Json out = Json::object();
    out["success"] = true;
    out["text"] = translator.translate(text, target_lang);
    return out;
  };

  std::optional<Json> doc = parse_document(segments_json);
  // Input that is not JSON is taken as plain text to translate.
  if (!doc) return single_text(segments_json.value_or(""));

  std::string summary;
  const Json* list = &*doc;
  if (doc->is_object()) {
    const Json* brief = non_empty_member(*doc, "context_summary");
    // The second key is read only when the first is missing or empty.
    if (brief == nullptr) brief = non_empty_member(*doc, "background_summary");
    if (brief != nullptr) summary = text::strip(text_form(*brief));
    // Only a missing key leads on to "items"; an empty "segments" list is used as it is.
    list = member(*doc, "segments");
    if (list == nullptr) list = member(*doc, "items");
  }
  if (list == nullptr || !list->is_array()) {
    // A string is translated as it is; any other value as the input itself.
    if (list != nullptr && list->is_string()) return single_text(list->get_ref<const std::string&>());
    // The document parsed, so the string is present. Input such as 42 is translated as the text
    // "42".
    return single_text(*segments_json);
  }
  // Translations are written into this copy, so the segments' other keys return with it.
  Json items = *list;

  console::print_line(fmt::format("Translating {} segments (style={}) ...", items.size(), style));
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) throw std::invalid_argument(fmt::format("Segment {} is not an object", i));
    const Json* text = member(items[i], "text");
    // A segment without text still adds an empty string, because texts, budgets and translations
    // are matched to the items by position.
    texts.push_back(text == nullptr ? std::string() : text_form(*text));
  }

  const std::optional<std::vector<std::int64_t>> budgets = segment_budgets(items);
  if (budgets) {
    // Each budget can be close to 2^63, so a few of them would overflow a 64-bit sum. Budgets are
    // at least 1, so the cast to unsigned is exact.
    unsigned __int128 sum = 0;
    for (std::int64_t b : *budgets) sum += static_cast<unsigned __int128>(b);
    print_flushed("[Translate] Length budgets active (total " + decimal(sum) + " chars)");
  }
  // A named vector, because the reference below must stay bound to something that lives through
  // the calls; empty stands for no budgets.
  const std::vector<std::int64_t> no_budgets;
  const std::vector<std::int64_t>& pass_budgets = budgets ? *budgets : no_budgets;

  // Stays empty until the polish pass returns; whichever way that is missed, the direct
  // translation further down takes over.
  std::optional<std::vector<std::string>> translations;
  if (!local) {
    if (!is_supported_language(target_lang)) {
      cli::debug_log("WR translator does not support '" + std::string(target_lang) +
                     "', using direct LLM translation");
    } else {
      try {
        print_flushed(fmt::format("[Translate] WR Translator initial pass ({} lines) ...", texts.size()));
        const WrOptions wr{options.translator.cloud, options.translator.clock};
        const std::vector<std::string> drafts = translate_lines(texts, target_lang, wr);
        print_flushed(fmt::format("[Translate] Initial pass done ({} lines)", drafts.size()));
        _emit_translate_stage("draft", drafts, 0, drafts.size(), 40, tag);
        // A brief is built only when the input brought none and there are at least eight lines. It
        // goes into the outer summary, so it is also returned when the polish pass fails
        // afterwards.
        if (summary.empty() && texts.size() >= 8) {
          print_flushed("[Translate] Building AI context brief ...");
          summary = translator.summarize_for_polish(texts, target_lang);
          if (!summary.empty()) {
            print_flushed(fmt::format("[Translate] Context brief ready ({} chars)", text::length(summary)));
          }
        }
        print_flushed("[Translate] AI polish pass (style=" + style + ") ...");
        const std::size_t total = texts.size();
        auto polish_progress = [&tag, total](std::size_t start, const std::vector<std::string>& chunk) {
          _emit_translate_stage("polish", chunk, start, total, 40, tag);
          // The min holds the percentage at 100 at most. With 50 lines, a chunk of 10 starting at
          // 30 gives 40 * 100 / 50 = 80.
          const std::size_t done = std::min(start + chunk.size(), total);
          print_flushed(fmt::format("[PROGRESS] {}", done * 100 / total));
        };
        translations = translator.polish_batch(texts, drafts, target_lang, style, polish_progress, summary,
                                               pass_budgets);
        print_flushed("[Translate] AI polish pass done");
      } catch (const std::exception& e) {
        // A failure in drafting, the brief or polishing ends here and leads to the direct
        // translation. Events already printed are not taken back.
        translations.reset();
        cli::debug_log(std::string("WR initial translation failed, falling back to direct LLM: ") + e.what());
      }
    }
  }
  // Serves local mode, unsupported languages and a failed first attempt. An exception from here is
  // not caught in this function and ends the action.
  if (!translations) translations = translator.translate_batch(texts, target_lang, style, pass_budgets);

  for (std::size_t i = 0; i < items.size(); ++i) {
    // With fewer translations than segments the rest keep their source text, or get an empty one
    // if they had none; surplus translations are ignored.
    if (i < translations->size()) {
      items[i]["text"] = (*translations)[i];
    } else if (!items[i].contains("text")) {
      items[i]["text"] = "";
    }
  }
  Json out = Json::object();
  out["success"] = true;
  out["segments"] = std::move(items);
  out["context_summary"] = summary;
  return out;
}

// ---------------------------------------------------------------- compress

constexpr std::string_view kNothingToCompress = "没有需要压缩的字幕";
constexpr std::string_view kAllFailed = "台词压缩全部失败";

// The string form of the first non-empty value among keys, else "".
std::string first_text(const Json& entry, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority.
  for (const char* key : keys) {
    if (const Json* v = non_empty_member(entry, key)) return text_form(*v);
  }
  return "";
}

// A number or a decimal integer string as an integer; anything else fails
// the action.
std::int64_t as_integer(const Json& value, const char* key) {
  // Booleans are not numbers here and reach the throw below.
  if (value.is_number() || json::is_big_integer(value)) return json::py_int(value);
  if (value.is_string()) return json::py_int(value);
  throw std::invalid_argument(fmt::format("\"{}\" is not an integer: {}", key, json::dumps(value)));
}

std::int64_t text_units(const Json& value) {
  // Empty values count as 0 before conversion, since the number 0 or false would otherwise be
  // measured by its printed form.
  if (json::is_falsy(value)) return 0;
  return static_cast<std::int64_t>(_text_length(text_form(value)));
}

Json compress_document(LLMTranslator& translator, const std::optional<std::string>& segments_json,
                       std::string_view target_lang, const StageOptions& options) {
  auto nothing = [] {
    Json out = Json::object();
    out["success"] = false;
    out["error"] = kNothingToCompress;
    return out;
  };
  if (!segments_json) return nothing();
  json::ReadOptions read;
  read.exact_big_integers = true;
  // Malformed JSON throws out of this function, unlike in translation, where it counts as plain
  // text.
  const Json doc = json::parse(*segments_json, read);

  std::string summary;
  Json entries = doc;
  if (doc.is_object()) {
    if (const Json* brief = non_empty_member(doc, "context_summary")) summary = text::strip(text_form(*brief));
    const Json* list = non_empty_member(doc, "segments");
    // An empty "segments" list also leads on to "items", so "nothing to compress" is reported only
    // when both bring no entries.
    if (list == nullptr) list = non_empty_member(doc, "items");
    entries = list != nullptr ? *list : Json::array();
  }
  if (!entries.is_array() || entries.empty()) return nothing();

  // The two vectors run in parallel: identities keeps what the caller needs to find its cue again,
  // sent is what the translator gets. Skipped entries are in neither, so position i means the same
  // cue in both and later in outcomes.
  std::vector<Json> identities;
  std::vector<Json> sent;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = entries[i];
    if (!entry.is_object()) continue;
    const std::string current = first_text(entry, {"current", "text"});
    if (text::strip(current).empty()) continue;
    Json identity = Json::object();
    const Json* index = member(entry, "index");
    if (index != nullptr && ((index->is_number_integer() || index->is_number_unsigned()) || json::is_big_integer(*index))) {
      identity["index"] = *index;
    } else {
      // The position in the input, not among the entries sent: if entry 0 is blank, entry 1 still
      // gets index 1.
      identity["index"] = i;
    }
    identity["cue_id"] = first_text(entry, {"cue_id"});
    const Json* expected = non_empty_member(entry, "expected_text");
    // Without an expected text, the current one takes its place.
    identity["expected_text"] = expected != nullptr ? text_form(*expected) : current;
    Json item = Json::object();
    item["src"] = first_text(entry, {"src", "source"});
    item["current"] = current;
    const Json* budget = non_empty_member(entry, "max_chars");
    // The raw value is passed on and converted to an integer later, where a bad one affects only
    // its own cue. 0 stands for no budget.
    item["max_chars"] = budget != nullptr ? *budget : Json(0);
    identities.push_back(std::move(identity));
    sent.push_back(std::move(item));
  }
  // Past this point total is at least 1, which the percentage division and the success test rely
  // on.
  if (sent.empty()) return nothing();

  const std::size_t total = sent.size();
  print_flushed(fmt::format("[Compress] Adapting {} overflowing line(s) for {} ...", total, target_lang));
  const std::string& tag = options.progress_tag;
  auto progress = [&tag, total](std::size_t start, const std::vector<Json>& chunk) {
    Json event = Json::object();
    event["stage"] = "compress";
    // Start counts among the entries sent, not in the input document.
    event["start"] = start;
    event["total"] = total;
    event["texts"] = Json(chunk);
    if (!tag.empty()) event["tag"] = tag;
    print_flushed("[PARTIAL] " + json::dumps(event));
    const std::size_t done = std::min(start + chunk.size(), total);
    print_flushed(fmt::format("[PROGRESS] {}", done * 100 / total));
  };
  std::vector<Json> outcomes = translator.compress_batch(sent, target_lang, summary, progress);

  // Fills up a short answer so that each cue has an outcome; the cue keeps its current text and is
  // marked failed.
  for (std::size_t i = outcomes.size(); i < total; ++i) {
    // A value that is no whole number is no budget here, as in the pass.
    std::int64_t budget = 0;
    try {
      budget = json::py_int(sent[i]["max_chars"]);
    } catch (const std::invalid_argument&) {
    }
    const std::int64_t chars = text_units(sent[i]["current"]);
    Json substitute = Json::object();
    substitute["status"] = "failed";
    substitute["text"] = sent[i]["current"];
    substitute["chars"] = chars;
    substitute["max_chars"] = budget;
    // A budget of 0 is never exceeded: 12 characters are over a budget of 10, but not over 0.
    substitute["over_budget"] = budget > 0 && chars > budget;
    substitute["reason"] = "missing_result";
    substitute["error"] = "压缩结果条数不足，已保留原译文";
    outcomes.push_back(std::move(substitute));
  }
  // After the filling above this can only drop surplus outcomes.
  outcomes.resize(total);
  // The outcome's own budget whenever it reports one (0 included); only an
  // outcome without one takes the cue's value, and a cue left without any
  // usable budget is reported failed instead of failing the whole action.
  for (std::size_t i = 0; i < total; ++i) {
    Json& o = outcomes[i];
    // An outcome of another type is replaced by an empty object, so the key lookups and
    // assignments below work on it; its cue then falls back to its current text.
    if (!o.is_object()) o = Json::object();
    if (o.contains("max_chars")) continue;
    try {
      o["max_chars"] = json::py_int(sent[i]["max_chars"]);
    } catch (const std::invalid_argument&) {
      o["max_chars"] = 0;
      o["status"] = "failed";
    }
  }

  std::size_t shortened = 0, unchanged = 0, failed = 0, over_budget = 0;
  for (const Json& o : outcomes) {
    const Json* status = member(o, "status");
    const std::string s = status != nullptr ? text_form(*status) : "";
    if (s == "shortened") ++shortened;
    if (s == "unchanged") ++unchanged;
    if (s == "failed") ++failed;
    if (non_empty_member(o, "over_budget") != nullptr) ++over_budget;
  }
  print_flushed(fmt::format("[Compress] Done: {} shortened, {} unchanged, {} failed", shortened, unchanged, failed));

  Json segments = Json::array();
  for (std::size_t i = 0; i < total; ++i) {
    const Json& outcome = outcomes[i];
    const std::string& current = sent[i]["current"].get_ref<const std::string&>();
    // Starts from a copy of the identity, so index, cue_id and expected_text come back beside the
    // result.
    Json seg = identities[i];
    const Json* text = non_empty_member(outcome, "text");
    // An empty answer falls back to the current text, so a cue is not blanked.
    seg["text"] = text != nullptr ? text_form(*text) : current;
    const Json* chars = non_empty_member(outcome, "chars");
    seg["chars"] = chars != nullptr ? as_integer(*chars, "chars") : static_cast<std::int64_t>(text::length(current));
    // The key exists in each outcome after the loop above, so at() finds it; a value that is no
    // integer fails the whole action.
    seg["max_chars"] = as_integer(outcome.at("max_chars"), "max_chars");
    const Json* status = non_empty_member(outcome, "status");
    seg["status"] = status != nullptr ? text_form(*status) : std::string("failed");
    seg["over_budget"] = non_empty_member(outcome, "over_budget") != nullptr;
    if (const Json* reason = non_empty_member(outcome, "reason")) seg["reason"] = text_form(*reason);
    if (const Json* error = non_empty_member(outcome, "error")) seg["error"] = text_form(*error);
    segments.push_back(std::move(seg));
  }

  Json out = Json::object();
  // One cue that did not fail is enough for success; failures of single cues show in their own
  // status.
  out["success"] = failed != total;
  out["segments"] = std::move(segments);
  out["total"] = total;
  out["shortened"] = shortened;
  out["unchanged"] = unchanged;
  out["failed"] = failed;
  out["over_budget"] = over_budget;
  if (failed == total) out["error"] = kAllFailed;
  return out;
}

// ---------------------------------------------------------------- context

Json context_document(LLMTranslator& translator, const std::optional<std::string>& segments_json,
                      std::string_view target_lang) {
  Json list;
  if (std::optional<Json> doc = parse_document(segments_json)) {
    list = std::move(*doc);
    if (list.is_object()) {
      const Json* found = non_empty_member(list, "segments");
      if (found == nullptr) found = non_empty_member(list, "items");
      // found points into list itself, so its value is copied into a new Json before the
      // assignment replaces list.
      list = found != nullptr ? Json(*found) : Json::array();
    }
    // A single value such as a string or number becomes a list of one segment, so the loop below
    // needs no special case.
    if (!list.is_array()) list = Json::array({Json{{"text", text_form(list)}}});
  } else {
    list = Json::array({Json{{"text", segments_json.value_or("")}}});
  }
  std::vector<std::string> texts;
  for (const Json& element : list) {
    std::string t;
    if (element.is_object()) {
      const Json* text = member(element, "text");
      t = text != nullptr ? text_form(*text) : "";
    } else {
      t = text_form(element);
    }
    // Blank texts are left out; positions do not matter here because only one summary comes back.
    if (!text::strip(t).empty()) texts.push_back(std::move(t));
  }
  Json out = Json::object();
  out["success"] = true;
  // With no text left the translator is not called, and the empty summary still counts as success.
  out["context_summary"] = texts.empty() ? std::string() : translator.summarize_for_polish(texts, target_lang);
  return out;
}

// Every failure after the translator exists becomes the action's result.
template <typename Body>
Json guarded(bool local, std::string_view log_prefix, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // In local mode the local provider code shapes the error result, and nothing is written to the
    // debug log here.
    if (local) return lp::local_error_result(e);
    cli::debug_log(std::string(log_prefix) + cli::failure_trace(e));
    return failure_result(e);
  }
}

}  // namespace

std::string text_form(const Json& value) {
  // A string is returned without JSON quotes. Other values take their JSON form, so the number 5
  // becomes "5", and null becomes empty rather than "null".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dumps(value);
}

std::optional<std::vector<std::int64_t>> segment_budgets(const Json& items) {
  if (!items.is_array()) return std::nullopt;
  // A first pass looks for at least one budget, so that input without them gives nullopt instead
  // of a list of ones.
  bool any = false;
  for (const Json& item : items) {
    if (item.is_object() && non_empty_member(item, "max_chars") != nullptr) any = true;
  }
  if (!any) return std::nullopt;
  std::vector<std::int64_t> budgets;
  budgets.reserve(items.size());
  for (const Json& item : items) {
    const Json* value = item.is_object() ? non_empty_member(item, "max_chars") : nullptr;
    std::int64_t n = 0;
    if (value != nullptr) {
      try {
        n = json::py_int(*value);
      } catch (const std::invalid_argument&) {
        // One value that cannot be read as an integer turns budgets off for the whole list.
        return std::nullopt;
      }
    }
    // One budget per item, in order, and at least 1: max_chars of 12, none and -3 give 12, 1, 1.
    // The sum in the translate action relies on no value being negative.
    budgets.push_back(std::max<std::int64_t>(1, n));
  }
  return budgets;
}

void _emit_translate_stage(std::string_view stage, const std::vector<std::string>& texts, std::size_t start,
                           std::optional<std::size_t> total, std::size_t chunk_size, std::string_view tag) {
  const std::size_t whole = total.value_or(texts.size());
  // chunk_size must be above zero, or the loop never advances. Ninety texts in chunks of 40 give
  // events at offsets 0, 40 and 80, the last with ten texts.
  for (std::size_t i = 0; i < texts.size(); i += chunk_size) {
    Json event = Json::object();
    event["stage"] = stage;
    // The caller's start is added, so a chunk taken from a longer list reports its place in that
    // list, with total as the full length.
    event["start"] = start + i;
    event["total"] = whole;
    const auto first = texts.begin() + static_cast<std::ptrdiff_t>(i);
    const auto last = texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + chunk_size));
    event["texts"] = Json(std::vector<std::string>(first, last));
    if (!tag.empty()) event["tag"] = tag;
    print_flushed("[PARTIAL] " + json::dumps(event));
  }
}

Json translate_segments(const std::optional<std::string>& segments_json, std::string_view target_lang,
                        const StageOptions& options) {
  // Built outside guarded, because its mode decides the form of the error result; an exception
  // from the constructor therefore reaches the caller.
  LLMTranslator translator(options.translator);
  return guarded(translator._local_mode(), "Translation Error: ",
                 [&] { return translate_document(translator, segments_json, target_lang, options); });
}

Json compress_translated_segments(const std::optional<std::string>& segments_json, std::string_view target_lang,
                                  const StageOptions& options) {
  LLMTranslator translator(options.translator);
  // The lambda captures by reference, which holds because guarded calls it before returning.
  return guarded(translator._local_mode(), "Compress Error: ",
                 [&] { return compress_document(translator, segments_json, target_lang, options); });
}

Json build_translation_context(const std::optional<std::string>& segments_json, std::string_view target_lang,
                               const LLMTranslator::Options& translator_options) {
  // Only translator options are taken, since this action prints no events and uses no style.
  LLMTranslator translator(translator_options);
  return guarded(translator._local_mode(), "Translation Context Error: ",
                 [&] { return context_document(translator, segments_json, target_lang); });
}

}  // namespace qvn::translation
