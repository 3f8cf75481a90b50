/*
 * Builds the request options as one ordered JSON object and flattens such an object into query
 * pairs. The order of insertion in _deepgram_options is the order of the pairs, so moving an
 * assignment changes the request's query.
 */
#include "asr/deepgram_options.h"

#include "base/json.h"
#include "base/text.h"

namespace qvn::asr {

namespace {

std::string query_text(const json::Json& v) {
  // Python's str() would print True and False, so booleans are spelled out before py_str handles
  // the rest.
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return json::py_str(v);
}

}  // namespace

std::vector<std::string> _deepgram_keyterms(std::string_view raw_value) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // The bound is inclusive so that the piece after a trailing comma is visited too: "a," gives "a"
  // and an empty piece, which is dropped, and then begin passes the size.
  while (begin <= raw_value.size()) {
    std::size_t comma = raw_value.find(',', begin);
    if (comma == std::string_view::npos) comma = raw_value.size();
    std::string term = text::strip(raw_value.substr(begin, comma - begin));
    if (!term.empty()) out.push_back(std::move(term));
    begin = comma + 1;
  }
  return out;
}

json::Json _deepgram_options(std::string_view dg_lang, bool smart_format, bool utterances, bool paragraphs,
                             bool /*diarize*/, std::string_view keywords) {
  json::Json options = json::Json::object();
  options["model"] = "nova-3";
  options["version"] = "latest";
  options["smart_format"] = smart_format;
  options["utterances"] = utterances;
  options["utt_split"] = 0.8;
  options["paragraphs"] = paragraphs;
  std::vector<std::string> keyterms = _deepgram_keyterms(keywords);
  if (!keyterms.empty()) options["keyterm"] = keyterms;
  options["language"] = std::string(dg_lang);
  return options;
}

http::Query _deepgram_query_params(const json::Json& options) {
  http::Query pairs;
  if (!options.is_object()) return pairs;
  for (const auto& [key, value] : options.items()) {
    if (value.is_array()) {
      // An empty array adds no pair.
      for (const json::Json& item : value) pairs.emplace_back(key, query_text(item));
    } else {
      pairs.emplace_back(key, query_text(value));
    }
  }
  return pairs;
}

}  // namespace qvn::asr
