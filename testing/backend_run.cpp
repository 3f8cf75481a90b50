/*
 * Starts the backend or another program in a chosen directory and picks apart what it printed.
 * Both run functions end in one call to proc::run, with the two output streams kept apart so that
 * log text on standard error cannot mix with the result. The readers work on plain text and hold
 * no state, so they serve captured console output just as well.
 */
#include "testing/backend_run.h"

namespace qvn::testing {

namespace fs = std::filesystem;

fs::path backend_path() { return fs::path(QVN_BINARY_DIR) / "bin" / "qvn-backend"; }

proc::Result run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                         const std::map<std::string, std::string>& env, std::optional<std::string> input,
                         std::chrono::milliseconds timeout) {
  proc::Options options;
  options.timeout = timeout;
  options.cwd = cwd.string();
  options.env_overrides["QVN_LOG_DIR"] = (cwd / "logs").string();
  // Applied after the log directory, so a caller's own QVN_LOG_DIR wins.
  for (const auto& [name, value] : env) options.env_overrides[name] = value;
  options.output = proc::Output::Separate;
  options.input = std::move(input);
  return proc::run(argv, options);
}

// Passes no timeout, so the default of zero applies and the run may take as long as it needs.
proc::Result run_backend(const std::vector<std::string>& args, const fs::path& cwd,
                         const std::map<std::string, std::string>& env, std::optional<std::string> input) {
  std::vector<std::string> argv{backend_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, cwd, env, std::move(input));
}

std::optional<std::string> envelope_text(const std::string& out) {
  // The newlines belong to the markers, so a marker inside a longer line does not match.
  const std::string start = "\n__JSON_START__\n", end = "\n__JSON_END__\n";
  std::size_t from = out.rfind(start);
  if (from == std::string::npos) return std::nullopt;
  // The end marker is sought after the whole start marker and needs a newline of its own, so two
  // markers on adjacent lines, with no line between them, give nullopt.
  from += start.size();
  const std::size_t to = out.find(end, from);
  if (to == std::string::npos) return std::nullopt;
  return out.substr(from, to - from);
}

json::Json result_of(const std::string& out) {
  const std::optional<std::string> text = envelope_text(out);
  // An envelope whose text is the JSON null gives the same result as no envelope.
  return text ? json::parse(*text) : json::Json(nullptr);
}

// "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a", as no empty line is added after a
// final newline. A carriage return stays in its line.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    lines.emplace_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& texts, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (t.starts_with(prefix)) out.push_back(t);
  }
  return out;
}

std::vector<std::string> lines_with_prefix(std::string_view text, std::string_view prefix) {
  return with_prefix(output_lines(text), prefix);
}

}  // namespace qvn::testing
