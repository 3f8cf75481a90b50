// Listen options of a Deepgram Nova-3 pre-recorded request, as one ordered
// mapping (the client library route) or as query pairs (the gateway route).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace qvn::asr {

// The comma-separated keywords field as Nova-3 keyterms: split at ASCII
// commas only, each piece trimmed, empty pieces dropped, order and
// duplicates kept.
std::vector<std::string> _deepgram_keyterms(std::string_view raw_value);

// model, version, smart_format, utterances, utt_split, paragraphs, keyterm
// (only when there is one), language. diarize is accepted and changes
// nothing: the request never asks for diarisation.
json::Json _deepgram_options(std::string_view dg_lang, bool smart_format = true, bool utterances = true,
                             bool paragraphs = true, bool diarize = true, std::string_view keywords = "");

// One pair per scalar and one per list element, in the mapping's order
// ("keyterm" repeats); booleans as "true"/"false", numbers as Python prints
// them.
http::Query _deepgram_query_params(const json::Json& options);

}  // namespace qvn::asr
