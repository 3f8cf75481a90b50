// Per-frame measurements of a clip for the corruption check: FFmpeg scales
// every frame to a tiny RGB thumbnail and streams it over a pipe, and each
// thumbnail is reduced to mean luma, luma spread and chroma. One frame is
// held at a time, so memory does not grow with the clip.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace qvn::interpolation {

inline constexpr int _RIFE_VISUAL_FULL_SCAN_SIZE = 16;
inline constexpr int MIN_THUMBNAIL_SIDE = 8;

struct FrameVisualMetrics {
  std::int64_t index = 0;
  double mean_luma = 0.0;
  double luma_std = 0.0;
  double chroma = 0.0;
  // {"index", "mean_luma", "luma_std", "chroma"}, in that order.
  json::Json to_json() const;
};

// The metrics of one RGB24 thumbnail of side x side pixels. Throws
// std::runtime_error when the byte count is not side * side * 3.
FrameVisualMetrics _visual_metrics_from_rgb(std::string_view frame_rgb, std::int64_t frame_index, int side);

// Reads until byte_count bytes are gathered or the stream ends.
std::string _read_exact_pipe(proc::StreamingChild& stream, std::size_t byte_count);

// A lazy stream of FrameVisualMetrics, index 0 .. expected_frames - 1.
// Nothing runs until the first next(); closing (or destroying) it early
// kills and reaps FFmpeg and removes its error file.
class VisualMetricsStream {
 public:
  // ffmpeg: the program to run (the merge module's FFmpeg by default).
  VisualMetricsStream(std::string video_path, std::int64_t expected_frames, int side, std::string ffmpeg = {});
  ~VisualMetricsStream();
  VisualMetricsStream(VisualMetricsStream&&) noexcept;
  VisualMetricsStream& operator=(VisualMetricsStream&&) noexcept;

  // The next record; nullopt once every expected frame was handed out and
  // FFmpeg ended well. Throws std::runtime_error as described for the
  // failures; the stream is then closed.
  std::optional<FrameVisualMetrics> next();
  void close();
  // FFmpeg's argument vector for this stream.
  std::vector<std::string> command() const;

 private:
  struct Running;
  std::string video_path_;
  std::string ffmpeg_;
  std::int64_t expected_frames_;
  int side_;
  std::int64_t next_index_ = 0;
  bool finished_ = false;
  std::unique_ptr<Running> running_;
};

VisualMetricsStream _iter_video_visual_metrics(const std::string& video_path, std::int64_t expected_frames,
                                               int side = _RIFE_VISUAL_FULL_SCAN_SIZE, const std::string& ffmpeg = {});

}  // namespace qvn::interpolation
