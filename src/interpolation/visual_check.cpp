/*
 * Compares an interpolated clip with its source frame by frame and throws when an output frame has
 * collapsed to black, white, grey or a flat colour. _assert_rife_visual_contract checks the
 * output's format, size and colour tags, then starts the scan. The scan walks both metric streams
 * forward together, maps each output frame to its source neighbours and passes their metrics to
 * corruption_finding. Its averages end up in one log line, printed only when every check has
 * passed.
 */
#include "interpolation/visual_check.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/console.h"
#include "base/process.h"
#include "advanced/video_contract.h"
#include "interpolation/rife_errors.h"
#include "interpolation/video_probes.h"

namespace qvn::interpolation {

// Spreads the output frames evenly over the source so that first meets first and last meets last.
// With 3 source and 5 target frames, index 1 gives 1*2/4 = 0 and so {0, 1}, index 2 gives {1, 2},
// and index 4 gives {2, 2} through the clamp. The early return also keeps the divisor from being
// zero.
std::pair<std::int64_t, std::int64_t> source_references(std::int64_t index, std::int64_t source_frames,
                                                        std::int64_t target_frames) {
  if (target_frames <= 1 || source_frames <= 1) return {0, 0};
  // Floor division, exact in integers (index is never negative here).
  const std::int64_t left = index * (source_frames - 1) / (target_frames - 1);
  return {left, std::min(source_frames - 1, left + 1)};
}

// refs must not be empty. The least favourable reference decides, so a frame next to a dark or
// colourless source frame is not blamed for being the same. Black and white are tested before the
// flat-colour case, whose conditions such frames can also meet. The texts end in "frame=" for the
// caller to append the index.
std::optional<const char*> corruption_finding(const FrameVisualMetrics& out,
                                              const std::vector<FrameVisualMetrics>& refs) {
  double min_chroma = refs.front().chroma, min_detail = refs.front().luma_std;
  double min_luma = refs.front().mean_luma, max_luma = refs.front().mean_luma;
  for (const auto& r : refs) {
    min_chroma = std::min(min_chroma, r.chroma);
    min_detail = std::min(min_detail, r.luma_std);
    min_luma = std::min(min_luma, r.mean_luma);
    max_luma = std::max(max_luma, r.mean_luma);
  }
  if (min_luma >= 16.0 && out.mean_luma <= 3.0 && out.luma_std <= 2.0) return "RIFE 插值帧异常黑屏: frame=";
  if (max_luma <= 239.0 && out.mean_luma >= 252.0 && out.luma_std <= 2.0) return "RIFE 插值帧异常白屏: frame=";
  // Both limits must hold: with a reference chroma of 20 the output must fall below 5, while with
  // 40 the cap of 8 decides before the quarter, 10.
  if (min_chroma >= 8.0 && out.chroma <= 8.0 && out.chroma < min_chroma * 0.25) return "RIFE 插值帧异常灰度化: frame=";
  if (min_detail >= 8.0 && out.luma_std <= 2.0 && out.luma_std < min_detail * 0.15) {
    return "RIFE 插值帧退化为纯色画面: frame=";
  }
  return std::nullopt;
}

namespace {

void add(MetricAverages& totals, const FrameVisualMetrics& m) {
  totals.mean_luma += m.mean_luma;
  totals.luma_std += m.luma_std;
  totals.chroma += m.chroma;
}

MetricAverages divided(const MetricAverages& totals, std::int64_t n) {
  const double d = static_cast<double>(n);
  return {totals.mean_luma / d, totals.luma_std / d, totals.chroma / d};
}

}  // namespace

VisualScanSummary _scan_rife_visual_contract_full(const std::string& source_path, const std::string& output_path,
                                                  std::int64_t source_frames, std::int64_t target_frames) {
  const std::int64_t S = source_frames, T = target_frames;
  VisualMetricsStream source = _iter_video_visual_metrics(source_path, S);
  VisualMetricsStream output = _iter_video_visual_metrics(output_path, T);
  // Holds source metrics that later output frames may still need, since neighbouring output frames
  // often share references while the stream can be read only once.
  std::map<std::int64_t, FrameVisualMetrics> cache;
  std::int64_t next_source_index = 0;
  MetricAverages source_totals, output_totals;
  // The streams close (and stop their decoders) as they go out of scope,
  // source first, on return and on every error alike.
  struct Closer {
    VisualMetricsStream& a;
    VisualMetricsStream& b;
    ~Closer() {
      a.close();
      b.close();
    }
  } closer{source, output};

  while (auto out = output.next()) {
    const std::int64_t i = out->index;
    auto [left, right] = source_references(i, S, T);
    // Reads the source only as far as this frame's right neighbour. The lookups below rely on the
    // records being numbered from 0 without gaps, in step with next_source_index.
    while (next_source_index <= right) {
      auto record = source.next();
      if (!record) {
        throw std::runtime_error("RIFE 全帧视觉核验源视频提前结束于 " + std::to_string(next_source_index) + " 帧");
      }
      add(source_totals, *record);
      cache[record->index] = *record;
      ++next_source_index;
    }
    std::vector<FrameVisualMetrics> refs = {cache.at(left)};
    if (right != left) refs.push_back(cache.at(right));
    add(output_totals, *out);
    if (auto finding = corruption_finding(*out, refs)) {
      throw _RifeVisualCorruptionError(std::string(*finding) + std::to_string(i));
    }
    // left never falls as the output index rises, so entries below it cannot be asked for again.
    // left itself must stay: the next frame may use it.
    cache.erase(cache.begin(), cache.lower_bound(left));
  }
  // Reads what no output frame referred to, so the source averages and the count cover the whole
  // clip. With a single target frame, only source frame 0 was read above.
  while (auto record = source.next()) {
    add(source_totals, *record);
    ++next_source_index;
  }
  if (next_source_index != S) {
    throw std::runtime_error("RIFE 全帧视觉核验源帧不完整: " + std::to_string(next_source_index) + "/" +
                             std::to_string(S));
  }
  return {divided(source_totals, S), divided(output_totals, T), T};
}

void _assert_rife_visual_contract(const std::string& source_path, const std::string& output_path,
                                  std::int64_t source_frames, std::int64_t target_frames, int fps) {
  advanced::_assert_exact_video_contract(output_path, target_frames, fps);
  const Geometry source_geometry = _probe_video_geometry(source_path);
  const Geometry output_geometry = _probe_video_geometry(output_path);
  // A size of 0 means the member was missing, and two such clips would otherwise compare as equal.
  if (source_geometry.first == 0 || source_geometry.second == 0 || output_geometry != source_geometry) {
    throw _RifeVisualCorruptionError(fmt::format("RIFE 输出尺寸不一致: source=({}, {}), output=({}, {})",
                                                 source_geometry.first, source_geometry.second,
                                                 output_geometry.first, output_geometry.second));
  }
  // Stands outside the try block, so a colour mismatch keeps its own exception type.
  const ColorDescription color = _assert_bt709_color_contract(output_path);
  VisualScanSummary summary;
  try {
    summary = _scan_rife_visual_contract_full(source_path, output_path, source_frames, target_frames);
  } catch (const _RifeVisualCorruptionError&) {
    throw;
  } catch (const proc::SpawnError&) {
    throw;  // the decoder never started: an operating-system failure
  } catch (const std::system_error&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw _RifeVisualCorruptionError(e.what());
  }
  console::print_line_flushed(fmt::format(
      "[RIFE] 全帧视觉核验 {} 帧: chroma {:.2f}->{:.2f}, detail {:.2f}->{:.2f}, color={}/{}/{}/{}/{}", summary.frames,
      summary.source.chroma, summary.output.chroma, summary.source.luma_std, summary.output.luma_std,
      color["pix_fmt"].get<std::string>(), color["range"].get<std::string>(), color["space"].get<std::string>(),
      color["transfer"].get<std::string>(), color["primaries"].get<std::string>()));
}

}  // namespace qvn::interpolation
