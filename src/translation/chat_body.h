// Pieces every pass of the translator builds its requests and log lines
// from (internal to the translator's sources).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace qvn::translation::detail {

// A printed line, flushed at once.
void log_line(std::string_view line);
// {"role", "content"}
json::Json chat_message(std::string_view role, std::string_view content);
// {"model", "messages", "temperature", "enable_thinking": false}
json::Json chat_body(const std::string& model, json::Json messages, double temperature);

}  // namespace qvn::translation::detail
