// The merge of dubbed speech into the source video ("auto_speedup"): cues
// converted (sped up where they overrun), polished and mixed at their start
// times with the background track, peaks softly limited, and the mix put in
// place of the video's sound; the picture is copied, or encoded once with
// the subtitles burned in when the style asks for them. Every other
// strategy goes to the advanced renderer.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "render/output_replace.h"

namespace qvn::render {

// The refusal of a source longer than the 16-bit stereo WAV of the mix can
// hold (its 4 GiB limit falls near 6.76 hours).
inline constexpr const char* MIX_TOO_LONG_MESSAGE =
    "视频时长超出混音 WAV 文件的 4 GiB 上限（约 6.7 小时），无法合并配音";

// The refusal of an output that is the source video itself (the same path
// once resolved, through a link, or the same file on disk).
inline constexpr const char* MERGE_OVER_SOURCE_MESSAGE = "合并输出不能覆盖原视频，请选择新的输出文件。";

struct MergeOptions {
  // "auto_speedup"; empty: the same mixer without speed-up; anything else
  // goes to the advanced renderer.
  std::string strategy = "auto_speedup";
  std::optional<std::string> bgm_path;
  double bgm_volume = 0.3;
  json::Json subtitle_style = nullptr;
  double tts_volume = 1.2;
  std::string performance_profile = "balanced";
  std::optional<std::string> prepared_cache;
  // The waits between attempts while the output is busy, and the rename
  // itself (tests inject both).
  Clock* clock = nullptr;
  RenameCall rename = system_rename;
};

// True when the output was written; false (after a printed line) for an
// empty segment list or a source whose duration cannot be probed; for a
// handed-over strategy, the advanced renderer's answer. Any other failure
// throws std::runtime_error "视频合并异常: " + the cause, or exactly the
// output-busy message when the cause holds it. An output that is the source
// throws std::invalid_argument(MERGE_OVER_SOURCE_MESSAGE) before any work.
bool merge_audios_to_video(const std::string& video_path, const json::Json& audio_segments,
                           const std::string& output_path, const MergeOptions& options = {});

}  // namespace qvn::render
