// The advanced timeline renderer's merge, which the basic merge hands every
// strategy but its own to (src/advanced/merge_driver.cpp).
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace qvn::render {

struct AdvancedMergeOptions {
  std::optional<std::string> bgm_path;
  double bgm_volume = 0.3;
  json::Json subtitle_style = nullptr;
  double tts_volume = 1.2;
  std::optional<std::string> prepared_cache;
};

// Renders the dubbed video for strategy ("freeze_frame", "frame_blend",
// "rife") to output_path; true on success. Failures are thrown with the
// text "高级合并异常: " + the cause (or the output-busy message alone).
bool merge_video_advanced(const std::string& video_path, const json::Json& audio_segments,
                          const std::string& output_path, const std::string& strategy,
                          const AdvancedMergeOptions& options = {});

}  // namespace qvn::render
