// The backend's command line: one field per option, and the parser with the
// shell's rules (unique long-option prefixes, "--opt=value", exit status 2 on
// a usage error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::cli {

struct CliOptions {
  std::string action;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> lang;
  std::optional<std::string> ref;
  std::optional<std::string> prepared_cache;
  bool json = false;
  std::optional<std::string> model_dir;
  std::string asr = "auto";
  std::optional<std::string> ori_lang;
  std::string tts_service = "indextts2";
  std::optional<double> start;
  std::optional<double> duration;
  std::string strategy = "auto_speedup";
  std::string performance_profile = "balanced";
  std::int64_t batch_size = 5;
  std::optional<std::string> text;
  std::optional<std::string> prompt_text;
  std::optional<std::string> fixed_reference_audio;
  // Yes/no options keep their text; read them with is_true().
  std::string smart_format = "True";
  std::string utterances = "True";
  std::string keywords;
  std::string paragraphs = "True";
  std::string diarize = "True";
  std::int64_t speaker_count = 0;
  std::optional<std::string> speaker;
  std::optional<std::string> token;
  std::string vocal_separation = "False";
  std::string vocal_sep_gpu = "True";
  std::optional<std::string> bgm_path;
  double bgm_volume = 0.3;
  std::string force_serial_tts = "False";
  std::string prompt_style = "fast";
  std::string progress_tag;
  std::string subtitle_style;
  std::string subtitle_mode = "burn";
  double tts_volume = 1.2;
  std::optional<std::string> usage_video_id;
  std::optional<std::string> usage_run_id;
  std::optional<std::string> usage_stage;
  std::optional<std::string> usage_segment_id;
  std::optional<std::string> usage_video_name;
  std::optional<double> usage_video_duration_sec;
  bool local_provider_stdin = false;
};

// A yes/no option's text counts as true exactly when its lower-case form is
// "true".
bool is_true(std::string_view yes_no);

// The parse ends the process instead of giving options: a usage error
// (status 2, text for standard error) or a help request (status 0, text for
// standard output).
struct ParseExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

using ParseOutcome = std::variant<CliOptions, ParseExit>;

// Parses the arguments after the program name.
ParseOutcome parse_options(const std::vector<std::string>& args);

std::string usage_text();
std::string help_text();

}  // namespace qvn::cli
