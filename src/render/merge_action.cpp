/*
 * Carries out one merge request: reads the segment list and the subtitle style, fills MergeOptions
 * from the command line, calls the merge and turns its outcome into a JSON object. Success gives
 * the output path; a false return or an exception from the merge gives an error text. The segment
 * file is read before the try block, so trouble with it reaches the caller as an exception.
 */
#include "render/merge_action.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "base/json.h"
#include "base/text.h"
#include "cli/debug_log.h"
#include "render/basic_merge.h"
#include "render/render_service.h"
#include "runtime/runtime_paths.h"

namespace qvn::render {

using json::Json;

namespace {

// The --ref document, decoded as it is; the merge checks its items.
Json read_segment_file(const std::optional<std::string>& ref) {
  if (!ref) throw std::runtime_error("no segment file given (--ref)");
  return json::parse_file(*ref);
}

// A style that does not parse is logged and dropped: the merge goes on
// without subtitles.
Json merge_style(const std::string& option) {
  if (option.empty()) return nullptr;
  try {
    // Text that parses is passed on as it is, whether or not it is an object.
    return json::parse(option);
  } catch (const json::ParseError& e) {
    cli::debug_log(std::string("Invalid --subtitle_style, burning disabled: ") + e.what());
    return nullptr;
  }
}

Json failure(const std::string& error) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = error;
  return r;
}

}  // namespace

double dubbing_volume(double requested) {
  // Tested before the lower bound, which would otherwise turn 0 into 0.5.
  if (requested == 0.0) return 1.2;
  // NaN fails both range comparisons, so without its own test it would be returned unchanged.
  if (std::isnan(requested) || requested < 0.5) return 0.5;
  return requested > 3.0 ? 3.0 : requested;
}

std::string trim_merge_failure(std::string_view message) {
  if (text::length(message) <= 600) return std::string(message);
  std::vector<std::string> lines = text::splitlines(message);
  // The guard keeps the unsigned subtraction from wrapping when there are fewer than ten lines; 30
  // lines start at index 20.
  std::size_t first = lines.size() > 10 ? lines.size() - 10 : 0;
  std::string out;
  // Joining with a newline replaces whatever break the message had. A single line is kept whole
  // however long it is.
  for (std::size_t i = first; i < lines.size(); ++i) out += (i == first ? "" : "\n") + lines[i];
  return out + fmt::format("\n[... {} lines total, showing last 10]", lines.size());
}

json::Json run_merge_action(cli::ActionRun& run) {
  const cli::CliOptions& args = run.args;
  Json segments = read_segment_file(args.ref);
  Json style = merge_style(args.subtitle_style);
  // An empty --output counts as not given.
  std::string output = args.output && !args.output->empty()
                           ? *args.output
                           : (runtime::runtime_directory("output") / "merged.mp4").string();
  try {
    MergeOptions options;
    options.strategy = args.strategy;
    options.bgm_path = args.bgm_path;
    options.bgm_volume = args.bgm_volume;
    options.subtitle_style = std::move(style);
    options.tts_volume = dubbing_volume(args.tts_volume);
    options.performance_profile = args.performance_profile;
    options.prepared_cache = args.prepared_cache;
    // A false return carries no reason, so this answer has a fixed text; exceptions bring their
    // own.
    if (!merge_audios_to_video(args.input.value_or(""), segments, output, options)) {
      return failure("视频合并失败，请检查音频片段和视频文件是否完整");
    }
    Json r = Json::object();
    r["success"] = true;
    r["output"] = output;
    return r;
  } catch (const std::exception& e) {
    return failure(trim_merge_failure(e.what()));
  }
}

}  // namespace qvn::render
