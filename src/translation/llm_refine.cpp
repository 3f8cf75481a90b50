// The passes that rework lines already translated: the polish of the
// machine drafts and the compression of cues whose dub overflows its slot.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "base/text.h"
#include "translation/chat_body.h"
#include "translation/llm.h"
#include "translation/llm_reply.h"
#include "translation/output_guards.h"
#include "translation/wtf8.h"

namespace qvn::translation {

namespace lp = local_providers;
using detail::log_line;

namespace {

// All three polish presets carry "{lang}" in both texts but "{input}" only in user_tmpl:
// polish_batch fills the system text with a plain replacement of "{lang}" alone and the user text
// through fill_prompt. The names 'src' and 'draft' in the prompts must match the keys polish_batch
// writes into each request item.
constexpr PromptPreset kPolishFast{
    "You are a subtitle translation editor. Each input item has 'src' (original) and 'draft' "
    "(machine translation into {lang}). Fix mistranslations, wrong terms and awkward wording; keep "
    "the tone natural and colloquial. If a draft is empty, translate 'src' yourself. Output ONLY a "
    "JSON array of corrected {lang} strings, same length as input, same order. No explanations.",
    "Polish these draft translations into fluent {lang}. Return a JSON array of strings "
    "only.\n\n{input}"};
constexpr PromptPreset kPolishStandard{
    "You are a professional subtitle translation editor. Each input item has 'src' (original "
    "subtitle line) and 'draft' (machine translation into {lang}). Rules: (1) Return ONLY a valid "
    "JSON array of strings \u2014 the corrected translations. (2) Same number of elements as input, "
    "same order. (3) Do NOT merge, split, add, or remove lines. (4) Fix mistranslated words, "
    "terminology and unnatural phrasing based on 'src'. (5) Preserve tone, style, named entities. "
    "(6) If a draft is empty, translate 'src' from scratch. (7) No explanations, no markdown fences.",
    "Review each draft against its source and return the corrected {lang} translations as a JSON "
    "array of the same length. No extra text.\n\nInput:\n{input}"};
constexpr PromptPreset kPolishProfessional{
    "You are an expert translation reviewer specializing in professional and technical content. "
    "Each input item has 'src' (original subtitle line) and 'draft' (machine translation into "
    "{lang}). Rules: (1) Return ONLY a valid JSON array of strings, same length and order as input. "
    "(2) Do NOT merge, split, add, or remove lines. (3) Correct mistranslated technical terms and "
    "proper nouns; keep them consistent across all lines. (4) Formal, domain-appropriate register; "
    "no colloquialisms. (5) Faithful to 'src' \u2014 do NOT paraphrase or simplify. (6) If a draft "
    "is empty, translate 'src' from scratch. (7) JSON only. No explanations, no markdown.",
    "Review each draft against its source and return the corrected {lang} translations as a JSON "
    "array of exactly the same length. No extra text.\n\nInput:\n{input}"};

// Both brief heads end in a line break because pass_messages joins the brief straight onto them.
constexpr std::string_view kPolishBrief =
    "Background brief for this video (synopsis, terminology, speakers, tone). Follow its term translations "
    "and tone consistently:\n";
constexpr std::string_view kCompressBrief =
    "Background brief for this video (synopsis, terminology, speakers, tone). Keep term translations and "
    "tone consistent:\n";

// The decoded reply body a refused local reply carries as its detail.
lp::UserDetail body_detail(const ChatResponse& response) {
  // Without a decoded reply the body goes along as raw bytes, since it may not be JSON at all.
  if (response.decoded) return lp::UserDetail(*response.decoded);
  return lp::UserDetail(lp::RawBytes{response.body});
}

// Turns an item's "max_chars" into a budget where 0 means "none": a missing, falsy or unreadable
// value gives 0, and a negative one is raised to it, so -5 becomes max(0, -5) = 0. compress_batch
// relies on never seeing a negative budget when it tests for exactly 0.
std::int64_t compression_budget(const json::Json* value) {
  if (value == nullptr || json::is_falsy(*value)) return 0;
  try {
    return std::max<std::int64_t>(0, json::py_int(*value));
  } catch (const std::invalid_argument&) {
    return 0;  // no valid budget
  }
}

// A missing key and a falsy value both give "", so neither ends up in the request as a word such
// as "None". Other values that are not strings are turned into text.
std::string truthy_text(const json::Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || json::is_falsy(*it)) return "";
  return json::py_str(*it);
}

// What a chunk's reply must be, and what each pass says when it is not.
struct ChunkReplyTexts {
  // Handed to the transport as the label of the request.
  std::string_view context;
  // Local mode: the reply cannot be read, holds no array, or another count.
  std::string_view unparsable, not_a_list, count_differs;
  // Cloud mode: the texts the chunk fails with.
  std::string_view cloud_not_a_list;
  // A function because the text needs both counts. It is called only when a cloud reply has the
  // wrong length, so it may also log, as the compression one does.
  std::function<std::string(std::size_t expected, std::size_t got)> cloud_count_differs;
};

// One request for a chunk of `expected` cues and the array (a list) its
// reply holds. Cloud mode throws the error the chunk fails with; local mode
// LocalProviderError.
ReplyValue chunk_reply_lines(LLMTranslator& translator, const std::string& url, const json::Json& payload,
                                    std::size_t expected, const ChunkReplyTexts& texts) {
  const bool local = translator._local_mode();
  // Up to three attempts per model. A failure of the request itself leaves from here unchanged and
  // does not pass through refuse, which is only for replies that arrived but cannot be used.
  const ChatResponse response =
      translator._post_with_model_fallback(url, payload, translator.pass_timeout(), 3, texts.context);
  // Only builds the error; the throw stays at the call site, where the mode has been checked.
  auto refuse = [&](std::string_view message, const lp::UserDetail& detail) {
    return lp::LocalProviderError(lp::LOCAL_RESPONSE_INVALID, message, detail, translator._local_provider_secrets());
  };
  std::optional<ReplyValue> parsed;
  // Covers decoding and the search for the array, nothing else. Local mode turns any failure here
  // into LOCAL_RESPONSE_INVALID; cloud mode passes the original error on, and its text reaches the
  // caller's log.
  try {
    parsed = _extract_array_content(response.json());
  } catch (const std::exception&) {
    if (local) throw refuse(texts.unparsable, body_detail(response));
    throw;
  }
  // Must come before the count check, which reads items() and so needs a value that is a list.
  if (!parsed || !parsed->is_list()) {
    if (local) throw refuse(texts.not_a_list, body_detail(response));
    throw std::runtime_error(std::string(texts.cloud_not_a_list));
  }
  // The callers pair reply lines with cues by position alone. With 10 cues and 9 lines nothing
  // tells which cue lost its line, and every later one could get its neighbour's text, so the
  // whole chunk is refused.
  if (parsed->items().size() != expected) {
    if (local) throw refuse(texts.count_differs, reply_detail(*parsed));
    throw std::runtime_error(texts.cloud_count_differs(expected, parsed->items().size()));
  }
  // Returning *parsed without the move would copy the whole list.
  return std::move(*parsed);
}

// The shell's view of progress never stops a pass.
template <typename Callback, typename Chunk>
void report_chunk(const Callback& progress_cb, std::size_t start, const Chunk& chunk) {
  // start is the index of the chunk's first item in the whole input, not a chunk number. An empty
  // callback is skipped.
  if (!progress_cb) return;
  try {
    progress_cb(start, chunk);
  } catch (const std::exception&) {
  }
}

// The system prompt, the brief (when there is one) and the request.
json::Json pass_messages(std::string_view system, std::string_view brief_head, std::string_view brief,
                         std::string_view request) {
  json::Json messages = json::Json::array({detail::chat_message("system", system)});
  // The brief is a user message of its own ahead of the request, so the request is the last
  // message with or without it.
  if (!brief.empty()) messages.push_back(detail::chat_message("user", std::string(brief_head) + std::string(brief)));
  messages.push_back(detail::chat_message("user", request));
  return messages;
}

// The fields are filled by position, and the first five are all string views, so swapping two of
// them still compiles but shows the wrong message. Keep the order of ChunkReplyTexts.
const ChunkReplyTexts kPolishReply{
    "PolishTranslation", "本地语言模型返回的润色结果无法解析。", "本地语言模型没有返回润色结果数组。",
    "本地语言模型返回的润色结果数量与输入不一致。", "Polish parse failed: not a list",
    [](std::size_t expected, std::size_t got) {
      return fmt::format("Polish length mismatch. Expected {}, got {}; keeping the entire draft chunk.", expected, got);
    }};

const ChunkReplyTexts kCompressReply{
    "CompressTranslation", "本地语言模型返回的压缩结果无法解析。", "本地语言模型没有返回压缩结果数组。",
    "本地语言模型返回的压缩结果数量与输入不一致。", "Compress parse failed: not a list",
    [](std::size_t expected, std::size_t got) {
      // The same text is logged here and once more by the catch in compress_batch, where it also
      // becomes the "error" of each outcome in the chunk.
      std::string warning =
          fmt::format("[CompressTranslation] Warning: Length mismatch. Expected {}, got {}.", expected, got);
      log_line(warning);
      return warning;
    }};

}  // namespace

// The names 'src' and 'current' must match the keys compress_batch writes. No budget is mentioned,
// because the model is not told one; the length is judged when the reply is back.
const std::string_view COMPRESS_SYSTEM =
    "You are a subtitle adapter for {lang} dubbing. Each input item has 'src' (the original "
    "subtitle line) and 'current' (a {lang} translation that takes too long to say out loud). "
    "Rewrite each into the shortest wording a native speaker would still actually say: cut filler "
    "and redundancy, merge clauses, use contractions and shorter synonyms. Rules: (1) Return ONLY a "
    "JSON array of strings, same length and order as the input. (2) Every line must stay a "
    "COMPLETE, grammatical spoken sentence with its predicate intact \u2014 never a fragment, "
    "headline or telegraphic note. (3) The meaning must survive in full: never drop numbers, proper "
    "nouns, negations, or modality (can/may/should/must) \u2014 permission is not the same as a "
    "command. (4) Keep the original politeness level. (5) Do not merge, split, add or remove lines. "
    "(6) No explanations, no markdown. If a line is already as short as it naturally gets, return "
    "it unchanged rather than damaging it.";

// An unknown style falls back to the fast preset. The references point to constants, so they stay
// valid for the whole run.
const PromptPreset& polish_preset(std::string_view style) {
  if (style == "standard") return kPolishStandard;
  if (style == "professional") return kPolishProfessional;
  return kPolishFast;
}

// Polishes chunk by chunk and gives one line per pair of text and draft, in input order. In cloud
// mode a failed chunk keeps its drafts and the pass goes on. In local mode the error leaves the
// method and no result is returned, though earlier chunks have already been reported to
// progress_cb.
std::vector<std::string> LLMTranslator::polish_batch(const std::vector<std::string>& texts,
                                                     const std::vector<std::string>& drafts,
                                                     std::string_view target_lang, std::string_view prompt_style,
                                                     const PolishProgress& progress_cb,
                                                     std::string_view context_summary,
                                                     const std::vector<std::int64_t>& budgets) {
  require_external();
  const PromptPreset& preset = polish_preset(prompt_style);
  // Budgets count only as a complete set: with 10 texts and 9 budgets all are ignored, the prompt
  // gets COMPLETE_MEANING_RULE and no item is marked "tight".
  const bool use_budgets = !budgets.empty() && budgets.size() == texts.size();
  // The rule is appended after the replacement, so a "{lang}" inside it would reach the model as
  // it stands.
  std::string system = text::replace_all(preset.system, "{lang}", target_lang);
  system += use_budgets ? BUDGET_RULE : COMPLETE_MEANING_RULE;
  const std::string url = _chat_url();
  const bool local = _local_mode();
  const lp::Secrets secrets = _local_provider_secrets();
  const FirstPassOptions guard{local, secrets, !local};
  // Rounds up for the "batch x of y" line: with a batch size of 10, 21 texts give (21 + 9) / 10 =
  // 3, and the chunk starting at 20 is number 20 / 10 + 1 = 3.
  const std::size_t batches = (texts.size() + BATCH_SIZE - 1) / BATCH_SIZE;

  std::vector<std::string> result;
  result.reserve(texts.size());
  // The inner max keeps end from dropping below start once the drafts run out. With 25 texts, 12
  // drafts and a batch size of 10, the second chunk covers 10 and 11; at start 20 end is min(25,
  // 30, 20) = 20, so no draft past the last is read.
  for (std::size_t start = 0; start < texts.size(); start += BATCH_SIZE) {
    // Texts and drafts pair by position, as far as both reach.
    const std::size_t end = std::min({texts.size(), start + BATCH_SIZE, std::max(drafts.size(), start)});
    std::vector<std::string> fallbacks;
    json::Json input = json::Json::array();
    for (std::size_t i = start; i < end; ++i) {
      const std::string& draft = drafts[i];
      // A blank draft has the source line as its fallback, so a failed chunk does not leave the
      // cue blank. The request still carries the draft as it was, because the prompt tells the
      // model to translate 'src' when the draft is empty.
      fallbacks.push_back(py_strip(draft).empty() ? texts[i] : draft);
      json::Json item = json::Json::object();
      item["src"] = texts[i];
      item["draft"] = draft;
      // A budget of 0 or less means no limit. With a budget of 12, a draft of 15 is marked and one
      // of 12 is not; unmarked items have no "tight" key at all.
      if (use_budgets && budgets[i] > 0 && _text_length(draft) > static_cast<std::uint64_t>(budgets[i])) {
        item["tight"] = true;
      }
      input.push_back(std::move(item));
    }
    std::string user = fmt::format("This is batch {} of {} from the same video.\n", start / BATCH_SIZE + 1, batches);
    user += fill_prompt(preset.user_tmpl, target_lang, json::dumps(input));
    const json::Json payload =
        detail::chat_body(model_name_, pass_messages(system, kPolishBrief, context_summary, user), 0.3);

    std::vector<std::string> finished;
    try {
      const ReplyValue reply = chunk_reply_lines(*this, url, payload, fallbacks.size(), kPolishReply);
      const ReplyValue::Items& lines = reply.items();
      for (std::size_t j = 0; j < lines.size(); ++j) {
        // texts is indexed over the whole input, lines and fallbacks within the chunk, hence start
        // + j beside j.
        finished.push_back(
            _sanitize_first_pass_output(texts[start + j], lines[j], fallbacks[j], "PolishTranslation", guard));
      }
    } catch (const std::exception& e) {
      if (local) throw;
      log_line(std::string("[PolishTranslation] Chunk failed, keeping machine draft: ") + e.what());
      // Replaces whatever the loop had finished: an exception at the fourth line also discards the
      // three before it, so the chunk keeps one line per cue.
      finished = fallbacks;
    }
    result.insert(result.end(), finished.begin(), finished.end());
    // Reported for chunks that kept their drafts too, and outside the try block, so that trouble
    // in the callback is not taken for a failed chunk.
    report_chunk(progress_cb, start, finished);
  }
  return result;
}

// Without a text the current wording is kept, and chars and over_budget describe whichever wording
// was kept. A kept text of 14 with a budget of 10 is over budget; with a budget of 0 nothing is.
// "reason" and "error" are left out when empty, so readers must not expect the keys.
json::Json LLMTranslator::_compression_outcome(std::string_view current, std::int64_t max_chars,
                                               std::string_view status, std::optional<std::string_view> text,
                                               std::string_view reason, std::string_view error) {
  const std::string_view kept = text ? *text : current;
  const auto chars = static_cast<std::int64_t>(_text_length(kept));
  json::Json outcome = json::Json::object();
  outcome["status"] = status;
  outcome["text"] = kept;
  outcome["chars"] = chars;
  outcome["max_chars"] = max_chars;
  outcome["over_budget"] = max_chars > 0 && chars > max_chars;
  if (!reason.empty()) outcome["reason"] = reason;
  if (!error.empty()) outcome["error"] = error;
  return outcome;
}

// Returns one outcome per item, in order, with status "shortened", "unchanged" or "failed"; only
// "shortened" carries new wording. In cloud mode a bad line fails alone and a bad reply fails its
// chunk, while in local mode either one ends the pass with an exception.
std::vector<json::Json> LLMTranslator::compress_batch(const std::vector<json::Json>& items,
                                                      std::string_view target_lang,
                                                      std::string_view context_summary,
                                                      const CompressProgress& progress_cb) {
  require_external();
  const std::string system = text::replace_all(COMPRESS_SYSTEM, "{lang}", target_lang);
  const std::string url = _chat_url();
  const bool local = _local_mode();
  const lp::Secrets secrets = _local_provider_secrets();

  std::vector<json::Json> result;
  result.reserve(items.size());
  for (std::size_t start = 0; start < items.size(); start += BATCH_SIZE) {
    const std::size_t end = std::min(items.size(), start + BATCH_SIZE);
    std::vector<std::string> currents;
    std::vector<std::int64_t> chunk_budgets;
    json::Json request = json::Json::array();
    for (std::size_t i = start; i < end; ++i) {
      const json::Json& item = items[i];
      // Stands outside the try block, so a malformed item ends the pass in both modes instead of
      // becoming a failed outcome.
      if (!item.is_object()) throw std::invalid_argument("A compression item must be an object");
      json::Json entry = json::Json::object();
      entry["src"] = truthy_text(item, "src");
      entry["current"] = truthy_text(item, "current");
      // Copied before entry is moved into the request below. The later checks compare with this
      // text; 'src' serves the model only.
      currents.push_back(entry["current"].get<std::string>());
      auto budget = item.find("max_chars");
      chunk_budgets.push_back(compression_budget(budget == item.end() ? nullptr : &*budget));
      request.push_back(std::move(entry));
    }
    const std::string user = "Rewrite each line into the shortest natural spoken " + std::string(target_lang) +
                             " that still says everything it says now, as a complete sentence. Return a JSON "
                             "array of strings only.\n\n" +
                             json::dumps(request);
    const json::Json payload =
        detail::chat_body(model_name_, pass_messages(system, kCompressBrief, context_summary, user), 0.3);

    std::vector<json::Json> outcomes;
    try {
      const ReplyValue reply = chunk_reply_lines(*this, url, payload, currents.size(), kCompressReply);
      const ReplyValue::Items& lines = reply.items();
      for (std::size_t j = 0; j < lines.size(); ++j) {
        const std::string& current = currents[j];
        const std::int64_t budget = chunk_budgets[j];
        auto failed = [&](std::string_view reason, std::string_view error) {
          return _compression_outcome(current, budget, "failed", std::nullopt, reason, error);
        };
        // A copy, because an object is replaced below by one of its own fields.
        ReplyValue element = lines[j];
        if (element.is_dict()) {
          const ReplyValue* text = element.find("text");
          const ReplyValue* draft = element.find("draft");
          // Accepts objects in place of plain strings: "text" wins, "draft" is next, and when
          // neither holds anything the empty string leads to the empty-result branch below.
          element = text != nullptr && truthy(*text)     ? *text
                    : draft != nullptr && truthy(*draft) ? *draft
                                                         : ReplyValue::string("");
        }
        if (!element.is_str()) {
          if (local) {
            throw lp::LocalProviderError(lp::LOCAL_RESPONSE_INVALID, "本地语言模型返回了非文本压缩结果。",
                                         reply_detail(reply), secrets);
          }
          outcomes.push_back(failed("invalid_result_type", "模型返回了非文本结果，已保留原译文"));
          continue;
        }
        // Stripped first, so that outer blanks neither count towards the length nor let a blank
        // reply pass as text.
        const std::string candidate = py_strip(std::string_view(element.str()));
        if (candidate.empty()) {
          if (local) {
            throw lp::LocalProviderError(lp::LOCAL_RESPONSE_INVALID, "本地语言模型返回了空压缩结果。",
                                         reply_detail(reply), secrets);
          }
          outcomes.push_back(failed("empty_result", "模型返回空文本，已保留原译文"));
          continue;
        }
        // Cloud mode only. The checks come before the length comparison, so a candidate that
        // breaks one is reported as "failed" even when it is no shorter than the current text. The
        // first check that objects gives the reason.
        if (!local) {
          if (_unsafe_compression_output(candidate)) {
            outcomes.push_back(failed("unsafe_result_text", "模型返回文本包含不安全控制字符，已保留原译文"));
            continue;
          }
          if (std::string error = _protected_entity_error(current, candidate); !error.empty()) {
            outcomes.push_back(failed("protected_entities_changed", error));
            continue;
          }
          if (std::string error = _meaning_regression_error(current, candidate, target_lang); !error.empty()) {
            outcomes.push_back(failed("meaning_regression", error));
            continue;
          }
        }
        const auto candidate_length = static_cast<std::int64_t>(_text_length(candidate));
        const auto current_length = static_cast<std::int64_t>(_text_length(current));
        // Equal length is no gain, so the current text stays. With 20 characters on both sides, a
        // budget of 15 gives the reason "over_budget"; a budget of 20 or none gives "not_shorter".
        if (candidate_length >= current_length) {
          const bool over = budget > 0 && current_length > budget;
          outcomes.push_back(_compression_outcome(current, budget, "unchanged", std::nullopt,
                                                  over ? "over_budget" : "not_shorter"));
        } else if (budget == 0) {
          // The candidate is shorter here but there is no budget to judge it by, so the current
          // text is kept.
          outcomes.push_back(failed("invalid_budget", "缺少有效的压缩字数预算"));
        } else if (candidate_length > budget) {
          // Still too long but better than before, so it is taken: current 30, candidate 22,
          // budget 18 gives "shortened" with over_budget true.
          outcomes.push_back(_compression_outcome(current, budget, "shortened", candidate, "over_budget"));
        } else {
          outcomes.push_back(_compression_outcome(current, budget, "shortened", candidate));
        }
      }
    } catch (const std::exception& e) {
      if (local) throw;
      log_line(std::string("[CompressTranslation] Chunk failed, keeping current text: ") + e.what());
      // Drops the outcomes already made for this chunk; otherwise those items would appear twice
      // and the result would no longer line up with the input.
      outcomes.clear();
      for (std::size_t j = 0; j < currents.size(); ++j) {
        outcomes.push_back(
            _compression_outcome(currents[j], chunk_budgets[j], "failed", std::nullopt, "upstream_error", e.what()));
      }
    }
    result.insert(result.end(), outcomes.begin(), outcomes.end());
    report_chunk(progress_cb, start, outcomes);
  }
  return result;
}

}  // namespace qvn::translation
