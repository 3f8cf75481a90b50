#include "translation/translation_service.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "local_providers/config.h"
#include "translation/local_chat_client.h"
#include "translation/stage_drivers.h"

namespace qvn::translation {

namespace {

std::optional<std::string> input_data(const cli::CliOptions& args) {
  if (args.ref && !args.ref->empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*args.ref, ec)) return files::read_text(*args.ref);
  }
  return args.input;
}

// The translator's options for this run: in standard-input mode the run's
// client of the local chat server, opened here unless it already is.
LLMTranslator::Options translator_options(cli::ActionRun& run) {
  LLMTranslator::Options options;
  if (run.local_config == nullptr) return options;
  if (!run.local_provider) run.local_provider = open_local_chat_provider(*run.local_config);
  auto* chat = dynamic_cast<LocalChatProvider*>(run.local_provider.get());
  if (chat == nullptr) throw std::logic_error("the run's local client cannot chat");
  options.local_provider = chat;
  return options;
}

std::string target_language(const cli::ActionRun& run) {
  if (run.local_config != nullptr) return run.local_config->resolve_language(run.args.lang);
  if (!run.args.lang) throw std::invalid_argument("No target language given (--lang)");
  return *run.args.lang;
}

// The input text, the options and the target language, read in the order
// the run needs them: the client exists before the language is resolved.
struct Prepared {
  std::optional<std::string> input;
  StageOptions options;
  std::string lang;
};

Prepared prepare(cli::ActionRun& run) {
  Prepared p;
  p.input = input_data(run.args);
  p.options.translator = translator_options(run);
  p.lang = target_language(run);
  p.options.prompt_style = run.args.prompt_style;
  p.options.progress_tag = run.args.progress_tag;
  return p;
}

}  // namespace

json::Json run_translate_action(cli::ActionRun& run) {
  const Prepared p = prepare(run);
  return translate_segments(p.input, p.lang, p.options);
}

json::Json run_compress_translation_action(cli::ActionRun& run) {
  const Prepared p = prepare(run);
  return compress_translated_segments(p.input, p.lang, p.options);
}

json::Json run_translation_context_action(cli::ActionRun& run) {
  const Prepared p = prepare(run);
  return build_translation_context(p.input, p.lang, p.options.translator);
}

}  // namespace qvn::translation
