// Standard Base64 (with padding), as Python's base64 module writes and reads it.
#pragma once

#include <string>
#include <string_view>

namespace qvn::base64 {

std::string encode(std::string_view bytes);
// Base64 reading as Python's b64decode does by default: characters outside
// the alphabet are skipped, enough padding ends the data; throws
// std::invalid_argument with the reason.
std::string decode_lenient(std::string_view text);

}  // namespace qvn::base64
