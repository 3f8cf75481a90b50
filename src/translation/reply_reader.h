// Readers for model replies: a JSON reader with the rules of the JSON
// module the replies were designed against (lone surrogate escapes kept,
// NaN and Infinity accepted, big integers exact, the last duplicate key
// winning), and a reader for Python-style literals that models often write
// instead of JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "translation/reply_value.h"

namespace qvn::translation {

// The text is not well-formed JSON.
struct ReplySyntaxError : std::runtime_error {
  ReplySyntaxError(const std::string& message, std::size_t offset)
      : std::runtime_error(message), offset(offset) {}
  std::size_t offset;
};

// Nesting deeper than the reader follows; not a sign of malformed text.
struct ReplyTooDeep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_REPLY_DEPTH = 1000;
inline constexpr std::size_t MAX_LITERAL_DEPTH = 200;

// One JSON document, white space around it allowed.
ReplyValue read_reply_json(std::string_view text);

// Strings in single, double or tripled quotes with Python escapes (adjacent
// strings joined), numbers with an optional sign, True/False/None, lists,
// tuples (also bare), maps and sets, each with an optional trailing comma.
// nullopt for anything else.
std::optional<ReplyValue> read_python_literal(std::string_view text);

}  // namespace qvn::translation
