#include "translation/translation_service.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/text_file.h"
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

}  // namespace

json::Json run_translate_action(cli::ActionRun& run) {
  const std::optional<std::string> input = input_data(run.args);
  StageOptions options;
  options.translator = translator_options(run);
  const std::string lang = target_language(run);
  options.prompt_style = run.args.prompt_style;
  options.progress_tag = run.args.progress_tag;
  return translate_segments(input, lang, options);
}

json::Json run_compress_translation_action(cli::ActionRun& run) {
  const std::optional<std::string> input = input_data(run.args);
  StageOptions options;
  options.translator = translator_options(run);
  const std::string lang = target_language(run);
  options.progress_tag = run.args.progress_tag;
  return compress_translated_segments(input, lang, options);
}

json::Json run_translation_context_action(cli::ActionRun& run) {
  const std::optional<std::string> input = input_data(run.args);
  const LLMTranslator::Options options = translator_options(run);
  const std::string lang = target_language(run);
  return build_translation_context(input, lang, options);
}

}  // namespace qvn::translation
