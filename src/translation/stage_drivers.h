// The three translation actions behind the dispatcher: translate a segment
// list (machine draft then polish, or direct model translation), shorten
// overflowing cues within their budgets, and build the background brief
// alone. Each builds its own translator and turns every later failure into
// a result object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "translation/llm.h"

namespace qvn::translation {

struct StageOptions {
  std::string prompt_style = "fast";  // the translate action only
  // Echoed as "tag" in the stage events; empty for none.
  std::string progress_tag;
  // Its local_provider selects local mode; cloud and clock serve tests and
  // also reach the first pass.
  LLMTranslator::Options translator;
};

// {"success": true, "segments", "context_summary"}, or {"success": true,
// "text"} for input that holds no item list, or a failure object. Absent
// input is translated as the empty text. Throws only when the translator
// cannot be built.
json::Json translate_segments(const std::optional<std::string>& segments_json, std::string_view target_lang,
                              const StageOptions& options = {});

// The per-cue outcomes merged with the cues' identities, with the counts;
// or a failure object. Throws only when the translator cannot be built.
json::Json compress_translated_segments(const std::optional<std::string>& segments_json,
                                        std::string_view target_lang, const StageOptions& options = {});

// {"success": true, "context_summary"} or a failure object. Throws only
// when the translator cannot be built.
json::Json build_translation_context(const std::optional<std::string>& segments_json,
                                     std::string_view target_lang, const LLMTranslator::Options& translator = {});

// "[PARTIAL] " stage events of one block of lines, at most chunk_size
// texts each; total defaults to the block's size.
void _emit_translate_stage(std::string_view stage, const std::vector<std::string>& texts, std::size_t start = 0,
                           std::optional<std::size_t> total = std::nullopt, std::size_t chunk_size = 40,
                           std::string_view tag = {});

// One budget per item (each at least 1) when some object item carries a
// truthy "max_chars" and every value converts; nullopt otherwise.
std::optional<std::vector<std::int64_t>> segment_budgets(const json::Json& items);

// The text a JSON value stands for where a line is expected: a string
// itself, "" for null, anything else its JSON text.
std::string text_form(const json::Json& value);

}  // namespace qvn::translation
