/*
 * Sends an audio file to the service's transcription endpoint and turns the answer into a uniform
 * list of timed segments. transcribe() builds the multipart form, picks the language code and
 * makes the request; segments_from_reply() then checks the reply and builds new entries from it.
 * One bad segment refuses the whole reply, so callers never get a partial list. Text taken from
 * the reply is checked against the configured secrets before it is passed on.
 */
#include "local_providers/transcription.h"


#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "asr/language_map.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/text.h"

namespace qvn::local_providers {

using json::Json;

namespace {

constexpr std::string_view NO_SEGMENTS_MESSAGE = "本地 ASR 必须返回带开始和结束时间的 segments。";
constexpr std::string_view BAD_SEGMENT_MESSAGE = "本地 ASR 返回了无效的 segment。";
constexpr std::string_view MISSING_FIELDS_MESSAGE = "本地 ASR 的每个 segment 都必须包含 start、end 和 text。";
constexpr std::string_view BAD_TIMES_MESSAGE = "本地 ASR 返回了无效的时间戳或文本。";
constexpr std::string_view BAD_SPEAKER_MESSAGE = "本地 ASR 返回了无效的 speaker。";

// Plain range checks do not depend on the locale, and bytes of non-ASCII text simply fail them.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_letter_or_digit(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// A primary subtag of 2 or 3 ASCII letters, then any number of "-" subtags
// of 2 to 8 ASCII letters or digits. Scanned by hand: the value comes from
// the user's envelope, and std::regex recurses once per character.
bool iso_language_value(std::string_view value) {
  std::size_t start = 0;
  for (bool primary = true;; primary = false) {
    // Without a further "-" the part runs to the end of the value, which is also how the loop
    // recognizes its last round.
    const std::size_t end = std::min(value.find('-', start), value.size());
    const std::string_view part = value.substr(start, end - start);
    // "zh-CN" passes with parts of 2 and 2 characters. "english" fails because its first part has
    // 7 letters, and "en-" fails on the empty part after the hyphen.
    const bool ok = primary ? part.size() >= 2 && part.size() <= 3 && std::all_of(part.begin(), part.end(), ascii_letter)
                            : part.size() >= 2 && part.size() <= 8 &&
                                  std::all_of(part.begin(), part.end(), ascii_letter_or_digit);
    if (!ok) return false;
    if (end == value.size()) return true;
    start = end + 1;
  }
}

constexpr std::string_view UNREADABLE_AUDIO_MESSAGE = "无法读取待识别的音频文件。";

// An unreadable audio file is the caller's input fault, found before
// anything is sent (and while sending, by the client).
void check_readable(const std::string& path) {
  if (!files::openable_for_reading(path)) throw LocalProviderError(LOCAL_INPUT_INVALID, UNREADABLE_AUDIO_MESSAGE);
}

// Booleans count as integers, so an index of true is kept as it is.
bool is_integer(const Json& v) { return v.is_number_integer() || v.is_boolean(); }

}  // namespace

// A label the language map knows is replaced by its code; any other label is tried as a code
// itself. The result is the lower-case primary subtag, so "zh-CN" gives "zh". What does not have
// the form of a code gives "", and transcribe() then sends no language field.
std::string default_openai_asr_language(const std::string& label) {
  const std::optional<std::string_view> code = asr::find_language_code(label);
  const std::string value = text::strip(code ? std::string(*code) : label);
  if (!iso_language_value(value)) return "";
  return text::ascii_lower(value.substr(0, value.find('-')));
}

// The returned segments are freshly built; other fields of the service's reply are dropped.
Json transcribe(LocalOpenAIProvider& provider, const std::string& audio_path, const std::string& language) {
  const LocalProviderConfig& config = provider.config();

  LocalRequest request;
  request.method = "POST";
  request.form.push_back(http::Part{"model", config.model(), "", std::nullopt, std::nullopt});
  // Segments with times are needed later, so the verbose form and segment granularity are
  // requested explicitly.
  request.form.push_back(http::Part{"response_format", "verbose_json", "", std::nullopt, std::nullopt});
  request.form.push_back(http::Part{"timestamp_granularities[]", "segment", "", std::nullopt, std::nullopt});
  // The function is passed along so that the configuration can derive a code from the label by
  // this protocol's rule.
  const std::string request_language = config.resolve_language(language, default_openai_asr_language);
  if (!request_language.empty()) {
    request.form.push_back(http::Part{"language", request_language, "", std::nullopt, std::nullopt});
  }
  // Checked before the request goes out, so an unreadable file is reported as an input fault and
  // not as a failure of the service.
  check_readable(audio_path);
  request.form.push_back(
      http::Part{"file", "", audio_path, paths::basename(audio_path), std::string("application/octet-stream")});
  // The file may still become unreadable between the check and the upload; the client then reports
  // the same message.
  request.unreadable_file_message = UNREADABLE_AUDIO_MESSAGE;
  request.url = provider.http().endpoint("audio/transcriptions");
  const Json reply = provider.http().request_json(request);

  return segments_from_reply(reply, config.secrets());
}

// Takes the decoded reply and needs no connection. The order of the input is kept, and an empty
// "segments" array gives an empty list.
Json segments_from_reply(const Json& reply, const Secrets& secrets) {
  auto segments_it = reply.find("segments");
  if (segments_it == reply.end() || !segments_it->is_array()) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, NO_SEGMENTS_MESSAGE, reply, secrets);
  }
  const Json& segments = *segments_it;
  // Attaches the segments array as the detail of the error, with the secrets passed along for it.
  auto fail = [&](std::string_view code, std::string_view message) {
    return LocalProviderError(code, message, segments, secrets);
  };

  Json out = Json::array();
  for (std::size_t p = 0; p < segments.size(); ++p) {
    const Json& item = segments[p];
    if (!item.is_object()) throw fail(LOCAL_RESPONSE_INVALID, BAD_SEGMENT_MESSAGE);
    double start = 0;
    double end = 0;
    try {
      if (!item.contains("start") || !item.contains("end") || !item.contains("text")) {
        // Thrown just to reach the handler below, so a missing key and a time that cannot be
        // converted end in the same error.
        throw std::invalid_argument("missing key");
      }
      start = json::py_float(item["start"]);
      end = json::py_float(item["end"]);
    } catch (const std::exception&) {
      // Keeps the original exception nested inside the reported one, so the cause is not lost.
      std::throw_with_nested(fail(LOCAL_CAPABILITY_MISMATCH, MISSING_FIELDS_MESSAGE));
    }
    const Json& text_value = item["text"];
    // NaN and infinity are ruled out first, because comparisons with NaN are false and would let
    // it through. A segment with start equal to end is accepted.
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || end < start || !text_value.is_string()) {
      throw fail(LOCAL_RESPONSE_INVALID, BAD_TIMES_MESSAGE);
    }
    const std::string& raw_text = text_value.get_ref<const std::string&>();
    reject_configured_secret_echo(raw_text, secrets);

    Json entry = Json::object();
    // Times are rounded to milliseconds: 1.23456 becomes 1.235.
    entry["start"] = num::py_round(start, 3);
    entry["end"] = num::py_round(end, 3);
    entry["text"] = text::strip(raw_text);

    auto speaker = item.find("speaker");
    // A null speaker is treated like a missing one, and the entry then has no "speaker" key.
    if (speaker != item.end() && !speaker->is_null()) {
      if (speaker->is_boolean() || !(speaker->is_string() || speaker->is_number())) {
        throw fail(LOCAL_RESPONSE_INVALID, BAD_SPEAKER_MESSAGE);
      }
      if (speaker->is_string()) reject_configured_secret_echo(speaker->get<std::string>(), secrets);
      entry["speaker"] = *speaker;
    }

    // "id" goes before "index", and the position is the fallback. The choice depends on the key
    // being present, not on its value: {"id": null, "index": 5} at position 2 gives 2, not 5.
    Json index = p;
    if (auto id = item.find("id"); id != item.end()) {
      index = *id;
    } else if (auto idx = item.find("index"); idx != item.end()) {
      index = *idx;
    }
    if (index.is_string()) reject_configured_secret_echo(index.get<std::string>(), secrets);
    // Strings and integers are kept with their type; a fraction, null, array or object is replaced
    // by the position. Duplicates are not merged, so the index need not be unique.
    entry["index"] = index.is_string() || is_integer(index) ? index : Json(p);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qvn::local_providers
