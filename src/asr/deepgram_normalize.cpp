/*
 * Walks a recognition reply from the finest text unit to the coarsest and returns the first level
 * that yields a non-blank cue. Both public parsers share parse_reply and differ in one flag, which
 * decides whether a reply without channels ends the walk. Sentences and utterances become cues
 * through timed_cue, and _normalize_deepgram_segments then trims them and drops the blank ones. An
 * empty level leads on to the next, and when nothing is left _require_deepgram_segments throws, so
 * a returned list is never empty.
 */
#include "asr/deepgram_normalize.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/text.h"

namespace qvn::asr {

namespace {

// Returns a shared null for a missing key or a non-object, so lookups can be chained. Otherwise
// the reference points into obj, which must outlive it.
const json::Json& member(const json::Json& obj, const char* key) {
  static const json::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Zero replaces an absent member only; a null that is present is copied as null.
json::Json member_or_zero(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? json::Json(0) : *it;
}

// A letter of the Latin script (ASCII or not) or an ASCII digit.
bool latin_word_char(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) != 0;
  UErrorCode status = U_ZERO_ERROR;
  const UChar32 u = static_cast<UChar32>(c);
  // Script alone is not enough: the Roman numeral sign U+2163 belongs to the Latin script but is
  // no letter, so it fails, while é passes.
  return (U_GET_GC_MASK(u) & U_GC_L_MASK) != 0 && uscript_getScript(u, &status) == USCRIPT_LATIN && U_SUCCESS(status);
}

// Values that are not strings pass through unchanged here and are turned into text later, during
// normalization.
json::Json cue_text(const json::Json& source, const char* key, bool drop_spaces) {
  auto it = source.find(key);
  if (it == source.end() || it->is_null()) return json::Json("");
  if (!drop_spaces || !it->is_string()) return *it;
  return json::Json(_drop_cjk_spaces(it->get_ref<const std::string&>()));
}

json::Json timed_cue(const json::Json& source, const char* text_key, bool drop_spaces) {
  json::Json cue = json::Json::object();
  cue["start"] = member_or_zero(source, "start");
  cue["end"] = member_or_zero(source, "end");
  cue["text"] = cue_text(source, text_key, drop_spaces);
  cue["speaker"] = nullptr;
  return cue;
}

}  // namespace

std::string _drop_cjk_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::optional<char32_t> before;  // the character before the current run of spaces
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      in_run = true;
      ++i;
      continue;
    }
    const text::CodePoint cp = text::decode_one(text, i);
    // A space is written only once the next character is known, so leading and trailing runs
    // vanish. Punctuation is no word character: "Hi, Bob" becomes "Hi,Bob", while "GPT  4" keeps a
    // single space.
    if (in_run && before && latin_word_char(*before) && latin_word_char(cp.cp)) out += ' ';
    in_run = false;
    out.append(text.substr(i, cp.size));
    before = cp.cp;
    i += cp.size;
  }
  return out;
}

json::Json _normalize_deepgram_segments(const json::Json& segments) {
  json::Json out = json::Json::array();
  if (!segments.is_array()) return out;
  for (const json::Json& item : segments) {
    if (!item.is_object()) continue;
    // Absent, null, false, zero and the empty text all read as no text.
    auto it = item.find("text");
    std::string text;
    // A non-zero number such as 5 becomes the text "5", since falsy values alone are skipped
    // before the conversion.
    if (it != item.end() && !json::is_falsy(*it)) text = text::strip(json::py_str(*it));
    if (text.empty()) continue;
    json::Json copy = item;
    copy["text"] = std::move(text);
    out.push_back(std::move(copy));
  }
  return out;
}

json::Json _require_deepgram_segments(const json::Json& segments) {
  json::Json out = _normalize_deepgram_segments(segments);
  if (out.empty()) throw std::runtime_error(std::string(DEEPGRAM_NO_SPEECH_ERROR));
  return out;
}

namespace {

// Both routes' walk of the reply; the gateway's parse gives up at once on a
// reply without channels, the direct route still reads its utterances.
json::Json parse_reply(const json::Json& data, std::string_view dg_lang, bool paragraphs, bool require_channels) {
  // Stands in for any missing level. It must live as long as the references below, which may bind
  // to it.
  const json::Json empty_object = json::Json::object();
  const json::Json& results_member = member(data, "results");
  const json::Json& results = results_member.is_object() ? results_member : empty_object;
  // Requiring an empty list always throws, so this return is the no-speech exit.
  if (results.empty()) return _require_deepgram_segments(json::Json::array());

  const json::Json& channels = member(results, "channels");
  const bool has_channel = channels.is_array() && !channels.empty();
  if (!has_channel && require_channels) return _require_deepgram_segments(json::Json::array());

  const json::Json& channel = has_channel && channels.front().is_object() ? channels.front() : empty_object;
  const json::Json& alternatives = member(channel, "alternatives");
  const json::Json& alternative =
      alternatives.is_array() && !alternatives.empty() && alternatives.front().is_object() ? alternatives.front()
                                                                                          : empty_object;
  const bool drop_spaces = dg_lang.starts_with("zh");

  const json::Json& payload = member(alternative, "paragraphs");
  if (paragraphs && payload.is_object()) {
    json::Json cues = json::Json::array();
    const json::Json& paras = member(payload, "paragraphs");
    if (paras.is_array()) {
      for (const json::Json& para : paras) {
        if (!para.is_object()) continue;
        const json::Json& sentences = member(para, "sentences");
        if (!sentences.is_array()) continue;
        for (const json::Json& sentence : sentences) {
          if (sentence.is_object()) cues.push_back(timed_cue(sentence, "text", drop_spaces));
        }
      }
    }
    // Paragraphs with nothing but blank sentences give an empty list here, and the walk goes on to
    // the utterances.
    json::Json out = _normalize_deepgram_segments(cues);
    if (!out.empty()) return out;
  }

  const json::Json& utterances = member(results, "utterances");
  if (utterances.is_array() && !utterances.empty()) {
    json::Json cues = json::Json::array();
    for (const json::Json& utt : utterances) {
      if (utt.is_object()) cues.push_back(timed_cue(utt, "transcript", drop_spaces));
    }
    json::Json out = _normalize_deepgram_segments(cues);
    if (!out.empty()) return out;
  }

  if (alternative.empty()) return _require_deepgram_segments(json::Json::array());
  // The transcript carries no times, so both are 0. Its spaces stay even for Chinese, because it
  // bypasses cue_text; a blank one still throws below.
  json::Json last = json::Json::object();
  last["start"] = 0;
  last["end"] = 0;
  auto transcript = alternative.find("transcript");
  last["text"] = transcript == alternative.end() ? json::Json("") : *transcript;
  return _require_deepgram_segments(json::Json::array({last}));
}

}  // namespace

json::Json _deepgram_parse_dict_response(const json::Json& data, std::string_view dg_lang, bool paragraphs) {
  return parse_reply(data, dg_lang, paragraphs, true);
}

json::Json _deepgram_direct_segments(const json::Json& reply, std::string_view dg_lang, bool paragraphs) {
  return parse_reply(reply, dg_lang, paragraphs, false);
}

}  // namespace qvn::asr
