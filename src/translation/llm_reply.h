// Turning what a chat model returns into the lines the translation passes
// use: reasoning blocks and wrappers stripped, arrays read from JSON that
// models often get wrong.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "translation/reply_value.h"

namespace qvn::translation {

// A chat-completion reply without the fields a reply must have.
struct ReplyShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Python truthiness of a decoded value.
bool truthy(const ReplyValue& v);
// A decoded reply as text for messages: its JSON form, else its Python repr.
std::string render_reply(const ReplyValue& reply);
// A chat-completion body decoded as the reply JSON (bytes that are not
// UTF-8 replaced, a leading byte-order mark dropped). Throws ReplySyntaxError.
ReplyValue read_reply_body(std::string_view body);

// Drops <think>/<thinking>/[think] blocks (and anything before a stray
// closing tag), trims, and removes one pair of wrapping double quotes.
std::string _clean_response(std::string_view text);

// Reads a text meant to be an array of strings: strict JSON, then Python
// literals, each on the text as given and on a repaired copy, then the
// quoted strings picked out of it. nullopt when nothing could be read.
// Throws ReplyTooDeep when the nesting is beyond the reader.
std::optional<ReplyValue> _parse_translation_array(std::string_view raw_content);

// The content of a reply made ready for _parse_translation_array: trimmed,
// cleaned, unfenced and cut to the span from the first "[" to the last "]".
std::string array_reply_text(std::string_view content);

// The parsed array of a chat-completion reply, given as its body text or as
// an already decoded reply. Throws std::runtime_error "Gateway route
// failure: ..." when there are no choices, ReplyShapeError when a field is
// missing or of the wrong kind, ReplySyntaxError when the body is no JSON.
std::optional<ReplyValue> _extract_array_content(std::string_view response_body);
std::optional<ReplyValue> _extract_array_content(const ReplyValue& reply);

// The text content of the first choice's message, or nullptr when the
// reply has no (or empty) choices. Throws ReplyShapeError when a field is
// missing or of the wrong kind.
const ReplyValue* reply_content(const ReplyValue& reply);

}  // namespace qvn::translation
