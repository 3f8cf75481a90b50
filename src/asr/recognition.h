// The one entry of speech recognition: checks the source language, turns a
// video into cached audio, optionally recognises the separated vocals, and
// hands a prepared copy to the engine the language chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "asr/engine_seams.h"
#include "base/json.h"

namespace qvn::asr {

inline constexpr std::uintmax_t MIN_AUDIO_SIZE = 10240;

struct AsrOptions {
  std::string engine = "auto";  // "deepgram" forces Deepgram; anything else leaves it to the language
  std::optional<std::string> output_dir;
  json::Json language = "Chinese (Mandarin, Mainland)";  // as received: it may be no text at all
  bool smart_format = true;
  bool utterances = true;
  bool paragraphs = true;
  bool diarize = true;
  std::int64_t speaker_count = 0;  // accepted, not used
  std::string keywords;
  // Further named options: "token", "vocal_separation", "vocal_sep_gpu" and
  // the usage_* options; others are ignored.
  json::Json kwargs = json::Json::object();
};

// (input_audio, output_dir, use_gpu) -> the SeparationResult object.
using SeparateFn = std::function<json::Json(const std::string&, const std::string&, bool)>;

struct AsrSeams {
  std::string ffmpeg_exe;  // empty: the module's FFmpeg, resolved once
  SeparateFn separate;     // empty: vocal::separate_vocals
  EngineSeams engine;
};

// "tavro" for a label containing "chinese" (any case) unless engine is
// exactly "deepgram"; "deepgram" otherwise.
std::string choose_engine(std::string_view engine, std::string_view language);

// The engine's cue list, or {"segments", "bgm_path", "vocals_path",
// "original_audio_path"} when separation gave an instrumental track. Every
// failure but that of vocal separation is thrown unchanged.
json::Json run_asr(const std::string& audio_path, const AsrOptions& options, const AsrSeams& seams = {});

}  // namespace qvn::asr
