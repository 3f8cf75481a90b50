// One backend run: parse the command line, pass the standard-input gate or
// prepare the cloud session, run the one action, and print its result
// between "__JSON_START__" and "__JSON_END__".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/action.h"

namespace qvn::runtime {
class CloudManager;
}

namespace qvn::cli {

// One entry per action row; an empty entry fails like an unbuilt subsystem.
struct ActionHandlers {
  ActionHandler asr;                        // "asr", "test_asr"
  ActionHandler translate;                  // "translate", "translate_text"
  ActionHandler compress_translation;       // "compress_translation"
  ActionHandler build_translation_context;  // "build_translation_context", "translation_context"
  ActionHandler test_local_provider;        // "test_local_provider"
  ActionHandler generate_single_tts;        // "generate_single_tts"
  ActionHandler batch_tts;                  // "tts", "generate_batch_tts"
  ActionHandler vocal_separation;           // "vocal_separation"
  ActionHandler combine_cue_audio;          // "combine_cue_audio"
  ActionHandler render_timeline_preview;    // "render_timeline_preview"
  ActionHandler merge;                      // "merge", "merge_video"
  ActionHandler export_subtitle_video;      // "export_subtitle_video"
  ActionHandler analyze;                    // "analyze", "analyze_video"
  ActionHandler transcode_video;            // "transcode_video"
};

// The handlers this folder implements itself (analysis and transcoding);
// the others are left empty.
ActionHandlers frame_handlers();

// The handler a --action value names, or null for a name that is no action.
const ActionHandler* find_handler(const ActionHandlers& handlers, std::string_view action);

// The stage the standard-input envelope must declare for an action: "llm",
// "asr", "tts", "" for the provider probe (any stage), nullopt when the
// action has no local route.
std::optional<std::string> expected_stage_for(std::string_view action);

// "\n__JSON_START__\n" + JSON + "\n__JSON_END__\n"; printed as one message
// followed by a lone line end.
std::string result_envelope(const json::Json& result);

struct DispatchContext {
  const ActionHandlers& handlers;
  const StartupValues& startup;
  runtime::CloudManager& cloud;
  int stdin_fd = 0;
};

// Runs main's steps. Returns the exit status the run asks for: 0 after any
// action, 2 on a usage error, 0 after a help request. Errors that escape the
// run (cloud session step, closing the client, printing) are thrown.
int run_main(const std::vector<std::string>& args, const DispatchContext& context);

}  // namespace qvn::cli
