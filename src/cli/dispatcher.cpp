/*
 * Carries one command line to one result. Usage errors and help end the run at parsing; after that
 * either the standard-input gate reads a provider config or a token starts the cloud session,
 * never both. The action name is looked up in a constant table that points into the caller's
 * handler set. The handler's JSON, or a failure built from its exception, becomes the printed
 * envelope, and a provider client left in the ActionRun is closed before that.
 */
#include "cli/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/console.h"
#include "cli/debug_log.h"
#include "cli/failure_text.h"
#include "cli/video_info.h"
#include "local_providers/config.h"
#include "local_providers/errors.h"
#include "runtime/cloud_manager.h"

namespace qvn::cli {

void subsystem_unavailable(std::string_view subsystem) {
  throw std::runtime_error(fmt::format("{} is not available in this build", subsystem));
}

namespace {

using json::Json;

// The handler is a pointer to member, so one constant table serves any ActionHandlers object; an
// empty second name means that the row has no alias.
struct Row {
  std::array<std::string_view, 2> names;
  ActionHandler ActionHandlers::*handler;
};

// Compared in this order, exactly and case-sensitively.
constexpr std::array<Row, 14> kDispatchTable = {{
    {{"asr", "test_asr"}, &ActionHandlers::asr},
    {{"translate", "translate_text"}, &ActionHandlers::translate},
    {{"compress_translation", ""}, &ActionHandlers::compress_translation},
    {{"build_translation_context", "translation_context"}, &ActionHandlers::build_translation_context},
    {{"test_local_provider", ""}, &ActionHandlers::test_local_provider},
    {{"generate_single_tts", ""}, &ActionHandlers::generate_single_tts},
    {{"tts", "generate_batch_tts"}, &ActionHandlers::batch_tts},
    {{"vocal_separation", ""}, &ActionHandlers::vocal_separation},
    {{"combine_cue_audio", ""}, &ActionHandlers::combine_cue_audio},
    {{"render_timeline_preview", ""}, &ActionHandlers::render_timeline_preview},
    {{"merge", "merge_video"}, &ActionHandlers::merge},
    {{"export_subtitle_video", ""}, &ActionHandlers::export_subtitle_video},
    {{"analyze", "analyze_video"}, &ActionHandlers::analyze},
    {{"transcode_video", ""}, &ActionHandlers::transcode_video},
}};

constexpr std::string_view kRefusal = "当前操作不支持本地服务。";

void print_envelope(const Json& result) { console::print_line(result_envelope(result)); }

Json unknown_action(std::string_view action) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = fmt::format("Unknown action: {}", action);
  return r;
}

Json run_handler(const ActionHandlers& handlers, ActionRun& run) {
  const ActionHandler* handler = find_handler(handlers, run.args.action);
  if (!handler) return unknown_action(run.args.action);
  // A known name with an empty slot throws, so run_main's failure path answers for it rather than
  // unknown_action.
  if (!*handler) throw std::runtime_error(fmt::format("action '{}' is not available in this build", run.args.action));
  return (*handler)(run);
}

}  // namespace

ActionHandlers frame_handlers() {
  ActionHandlers h;
  h.analyze = [](ActionRun& run) { return analyze_video(run.args.input, run.startup.ffprobe_exe); };
  h.transcode_video = [](ActionRun& run) {
    return transcode_video(run.args.input, run.args.output, run.startup.ffmpeg_exe);
  };
  return h;
}

const ActionHandler* find_handler(const ActionHandlers& handlers, std::string_view action) {
  for (const Row& row : kDispatchTable) {
    for (std::string_view name : row.names) {
      // Without the empty check, --action "" would match the blank alias of compress_translation
      // and run it.
      if (!name.empty() && name == action) return &(handlers.*row.handler);
    }
  }
  return nullptr;
}

std::optional<std::string> expected_stage_for(std::string_view action) {
  for (std::string_view a : {"translate", "translate_text", "compress_translation", "build_translation_context",
                             "translation_context"}) {
    if (action == a) return "llm";
  }
  if (action == "asr" || action == "test_asr") return "asr";
  if (action == "tts" || action == "generate_batch_tts" || action == "generate_single_tts") return "tts";
  if (action == "test_local_provider") return "";
  return std::nullopt;
}

std::string result_envelope(const Json& result) {
  return "\n__JSON_START__\n" + json::dumps(result) + "\n__JSON_END__\n";
}

int run_main(const std::vector<std::string>& argv, const DispatchContext& context) {
  ParseOutcome parsed = parse_options(argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    const console::Stream stream = exit->to_stderr ? console::Stream::Err : console::Stream::Out;
    const std::string usage = usage_text();
    if (exit->to_stderr && exit->text.size() > usage.size() && exit->text.compare(0, usage.size(), usage) == 0) {
      // The summary and the reason are two writes, so the log stamps the
      // reason line too.
      console::print_messages({usage, std::string_view(exit->text).substr(usage.size())}, stream);
    } else {
      console::print(exit->text, stream);
    }
    console::flush(stream);
    return exit->status;
  }
  const CliOptions& args = std::get<CliOptions>(parsed);

  Json result;
  std::optional<local_providers::LocalProviderConfig> local_config;

  if (args.local_provider_stdin) {
    std::optional<std::string> stage = expected_stage_for(args.action);
    // Refused before the descriptor is touched, so standard input stays unread.
    if (!stage) {
      result = local_providers::local_error_result(
          local_providers::LocalProviderError(local_providers::LOCAL_CAPABILITY_MISMATCH, kRefusal));
    } else {
      try {
        std::optional<std::string> expected;
        // An empty stage becomes no expectation, so the provider probe accepts a config for any
        // stage.
        if (!stage->empty()) expected = *stage;
        local_config.emplace(local_providers::read_local_provider_config(context.stdin_fd, expected));
      } catch (const std::exception& e) {
        result = local_providers::local_error_result(e);
      }
    }
    // result stays null when the config was read, so a value here can only be a gate failure; it
    // ends the run with status 0, and silently without --json.
    if (!result.is_null()) {
      if (args.json) print_envelope(result);
      return 0;
    }
  } else if (args.token && !args.token->empty()) {
    // The token is set first because the sync request carries it; an empty one, as in "--token=",
    // takes the warning branch.
    context.cloud.set_token(*args.token);
    context.cloud.sync_config();
  } else {
    debug_log("Warning: No --token provided. Backend will use local .env fallback.");
  }

  ActionRun run{args, context.startup, local_config ? &*local_config : nullptr, nullptr};
  // Moving the client out empties run.local_provider, so a repeated call does nothing and close()
  // runs at most once, even if it throws.
  auto close_provider = [&run] {
    if (auto client = std::move(run.local_provider)) client->close();
  };
  try {
    result = run_handler(context.handlers, run);
  } catch (const std::exception& e) {
    // Ordinary failures become the failure result; anything else escapes.
    try {
      // A local run returns only what local_error_result builds and logs nothing here; otherwise
      // the trace is logged and the exception's own text goes to the caller.
      if (run.local_config) {
        result = local_providers::local_error_result(e);
      } else {
        debug_log("Error: " + failure_trace(e));
        Json failure = Json::object();
        failure["success"] = false;
        failure["error"] = e.what();
        result = std::move(failure);
      }
    } catch (...) {
      // Building the failure can throw as well, and the client still has to be closed.
      close_provider();
      throw;
    }
  } catch (...) {
    close_provider();
    throw;
  }
  // Closed before printing, so an error from close() escapes without an envelope already claiming
  // success.
  close_provider();

  // A null result prints nothing even with --json.
  if (args.json && !result.is_null()) print_envelope(result);
  return 0;
}

}  // namespace qvn::cli
