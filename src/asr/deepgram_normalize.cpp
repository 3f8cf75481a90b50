#include "asr/deepgram_normalize.h"

#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/text.h"

namespace qvn::asr {

namespace {

const json::Json& member(const json::Json& obj, const char* key) {
  static const json::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

json::Json member_or_zero(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? json::Json(0) : *it;
}

json::Json cue_text(const json::Json& source, const char* key, bool drop_spaces) {
  auto it = source.find(key);
  if (it == source.end() || it->is_null()) return json::Json("");
  if (!drop_spaces || !it->is_string()) return *it;
  std::string s = it->get<std::string>();
  std::erase(s, ' ');
  return json::Json(std::move(s));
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

json::Json _normalize_deepgram_segments(const json::Json& segments) {
  json::Json out = json::Json::array();
  if (!segments.is_array()) return out;
  for (const json::Json& item : segments) {
    if (!item.is_object()) continue;
    // Absent, null, false, zero and the empty text all read as no text.
    auto it = item.find("text");
    std::string text;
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

json::Json _deepgram_parse_dict_response(const json::Json& data, std::string_view dg_lang, bool paragraphs) {
  const json::Json empty_object = json::Json::object();
  const json::Json& results_member = member(data, "results");
  const json::Json& results = results_member.is_object() ? results_member : empty_object;

  const json::Json& channels = member(results, "channels");
  if (!channels.is_array() || channels.empty()) return _require_deepgram_segments(json::Json::array());

  const json::Json& channel = channels.front().is_object() ? channels.front() : empty_object;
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
  json::Json last = json::Json::object();
  last["start"] = 0;
  last["end"] = 0;
  auto transcript = alternative.find("transcript");
  last["text"] = transcript == alternative.end() ? json::Json("") : *transcript;
  return _require_deepgram_segments(json::Json::array({last}));
}

}  // namespace qvn::asr
