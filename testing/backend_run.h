// The built backend run as the shell runs it, and readers of what it (or a
// captured console) prints: the result envelope and the lines of a kind.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace qvn::testing {

// build/bin/qvn-backend (built only when QVN_DIRS is empty).
std::filesystem::path backend_path();

// argv (the program first) as the shell runs the backend: in cwd, with
// QVN_LOG_DIR at cwd/logs and then env over the inherited environment,
// standard output and error apart, input (or /dev/null) on standard input.
// A timeout (zero: none) kills the run and marks it timed_out.
proc::Result run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                         const std::map<std::string, std::string>& env = {},
                         std::optional<std::string> input = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// The backend with args, run so.
proc::Result run_backend(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const std::map<std::string, std::string>& env = {},
                         std::optional<std::string> input = std::nullopt);

// The text between the last "\n__JSON_START__\n" and the "\n__JSON_END__\n"
// after it; nullopt when either is missing.
std::optional<std::string> envelope_text(const std::string& out);
// That text parsed; null when there is none.
json::Json result_of(const std::string& out);

// The lines of text split at "\n" only (a final unterminated line counts).
std::vector<std::string> output_lines(std::string_view text);
// The texts that start with prefix, in order.
std::vector<std::string> with_prefix(const std::vector<std::string>& texts, std::string_view prefix);
// The lines of text that start with prefix.
std::vector<std::string> lines_with_prefix(std::string_view text, std::string_view prefix);

}  // namespace qvn::testing
