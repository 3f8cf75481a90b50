// Deepgram's pre-recorded reply as the cue list recognition returns: the
// finest usable unit wins (paragraph sentences, then utterances, then the
// whole transcript). No cue carries a speaker on this route.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace qvn::asr {

inline constexpr std::string_view DEEPGRAM_NO_SPEECH_ERROR = "Deepgram returned no recognizable speech";

// The objects of segments with a non-blank "text", that text trimmed and
// every other member kept in place; anything else is dropped.
json::Json _normalize_deepgram_segments(const json::Json& segments);

// The same, or std::runtime_error(DEEPGRAM_NO_SPEECH_ERROR) when nothing is
// left.
json::Json _require_deepgram_segments(const json::Json& segments);

// Cues of {"start", "end", "text", "speaker": null} from the reply (times
// copied as sent); the last-resort whole-transcript cue is {"start": 0,
// "end": 0, "text"}. For a language code starting with "zh" the sentence and
// utterance texts go through _drop_cjk_spaces. Throws as
// _require_deepgram_segments does.
json::Json _deepgram_parse_dict_response(const json::Json& data, std::string_view dg_lang, bool paragraphs = true);

// The direct route's reading of the same reply: the same cues, except that a
// reply without channels still yields its utterances.
json::Json _deepgram_direct_segments(const json::Json& reply, std::string_view dg_lang, bool paragraphs = true);

// A Chinese transcript without the spaces Deepgram puts between words, but
// with one space kept wherever two Latin letters or digits meet across a
// run of spaces ("Hugging Face" stays two words).
std::string _drop_cjk_spaces(std::string_view text);

}  // namespace qvn::asr
