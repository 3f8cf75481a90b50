// The resident vocal-separation mode: serves one JSON request per line of
// standard input until it ends, then returns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qvn::vocal {

// Begins every response line; everything else on standard output is log.
inline constexpr std::string_view RESP_MARKER = "__QVN_RESP__";

void run_vocal_daemon();

// What serves one request (separate_vocals outside tests).
using Separator = std::function<json::Json(const std::string& input_audio, const std::string& output_dir,
                                           const std::optional<std::string>& model_name, bool use_gpu)>;

// Serves the lines read from input_fd, one after another, until it ends.
// Throws only when reading fails or a failure response cannot be written.
void serve_vocal_requests(int input_fd, const Separator& separate);

// Serves one line: nothing for a blank one, else exactly one response.
void serve_request_line(std::string_view line, const Separator& separate);

// Writes one response line (marker, JSON, line feed) with a single write
// and flushes it.
void _send(const json::Json& payload);

}  // namespace qvn::vocal
