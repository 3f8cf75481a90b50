// qvn-backend: wires each subsystem's action entries into the frame and
// hands over to start-up.
#include <string>
#include <vector>

#include "asr/asr_service.h"
#include "base/fatal_signal.h"
#include "base/process.h"
#include "cli/startup.h"
#include "local_providers/probe_service.h"
#include "render/render_service.h"
#include "translation/translation_service.h"
#include "tts/tts_service.h"
#include "vocal/vocal_daemon.h"
#include "vocal/vocal_service.h"

// Fills a table of action functions and passes it on with the arguments; no action runs before
// run_backend is called. The early order matters: the standard descriptors come first, then the
// signal handlers, then everything else.
int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not lend its
  // number to the log file.
  if (!qvn::proc::open_missing_standard_descriptors()) return 1;
  qvn::fatal::install_handlers();
  qvn::cli::StartupHooks hooks;
  qvn::cli::ActionHandlers& h = hooks.handlers;
  h.asr = qvn::asr::run_asr_action;
  h.translate = qvn::translation::run_translate_action;
  h.compress_translation = qvn::translation::run_compress_translation_action;
  h.build_translation_context = qvn::translation::run_translation_context_action;
  h.test_local_provider = qvn::local_providers::run_test_local_provider_action;
  h.generate_single_tts = qvn::tts::run_single_tts_action;
  h.batch_tts = qvn::tts::run_batch_tts_action;
  h.vocal_separation = qvn::vocal::run_vocal_separation_action;
  h.combine_cue_audio = qvn::render::run_combine_cue_audio_action;
  h.render_timeline_preview = qvn::render::run_render_timeline_preview_action;
  h.merge = qvn::render::run_merge_action;
  h.export_subtitle_video = qvn::render::run_export_subtitle_video_action;
  hooks.vocal_daemon = qvn::vocal::run_vocal_daemon;
  hooks.main_source_file = __FILE__;

  // The program name is skipped only when there is one. With argc 0, argv + 1 would lie past argv
  // + argc and the range would be invalid.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The backend's result goes to end_process, so the process is ended there and not by a return
  // from main.
  qvn::cli::end_process(qvn::cli::run_backend(args, hooks));
}
