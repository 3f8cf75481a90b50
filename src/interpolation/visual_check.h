// Whether an interpolated clip may be used: exact frame count and rate,
// the source's geometry, BT.709 colours, and a frame-by-frame comparison
// with the source that rejects black, white, grey or flat frames that the
// neighbouring source frames cannot explain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "interpolation/visual_metrics.h"

namespace qvn::interpolation {

struct MetricAverages {
  double mean_luma = 0.0;
  double luma_std = 0.0;
  double chroma = 0.0;
};

struct VisualScanSummary {
  MetricAverages source;
  MetricAverages output;
  std::int64_t frames = 0;
};

// Source frames (left, right) an output frame is compared with; right ==
// left when there is one reference.
std::pair<std::int64_t, std::int64_t> source_references(std::int64_t index, std::int64_t source_frames,
                                                        std::int64_t target_frames);

// The message prefix of the first check an output frame fails against its
// references, or nullopt when it passes.
std::optional<const char*> corruption_finding(const FrameVisualMetrics& output,
                                              const std::vector<FrameVisualMetrics>& references);

// Throws _RifeVisualCorruptionError for a corrupt frame and std::runtime_error
// for a short, failed or mismatched decode (both decoders are stopped first).
VisualScanSummary _scan_rife_visual_contract_full(const std::string& source_path, const std::string& output_path,
                                                  std::int64_t source_frames, std::int64_t target_frames);

// Throws on the first failed check; see the failure kinds above, with scan
// errors other than corruption turned into _RifeVisualCorruptionError.
void _assert_rife_visual_contract(const std::string& source_path, const std::string& output_path,
                                  std::int64_t source_frames, std::int64_t target_frames, int fps = 30);

}  // namespace qvn::interpolation
