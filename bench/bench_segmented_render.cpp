// The segmented render against the single pass on the same plan (301
// chunks, one cue in five stretched, freeze and blend), a 30 s 640x360
// source: wall time of each and the ratio, and the peak size of the
// segmented render's work folder (every clip stays until the end, so the
// folder is largest when the join has finished).
//
//   build/bench/bench_segmented_render
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "advanced/chunk_render.h"
#include "advanced/segmented_render.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/temp_dir.h"
#include "timeline/render_timeline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qvn::timeline::ChunkKind;

// Lays 150 gap and cue pairs end to end, then a tail. The pairs use 150 * (2 + 3) = 750 source
// frames and the tail the other 150, which makes 900, or 30 s at 30 fps. Output comes to 1080
// frames, or 36 s.
qvn::timeline::TimelinePlan make_plan() {
  qvn::timeline::TimelinePlan plan;
  plan.fps = 30;
  plan.sample_rate = 44100;
  std::int64_t s = 0, o = 0;
  // Advances both running positions after each chunk, so the next one starts where this one ended
  // in source and in output. The first cue covers source frames 2 to 5 and output frames 2 to 11,
  // and its last argument is the 6 frames gained.
  auto add = [&](ChunkKind kind, std::int64_t source, std::int64_t target, std::optional<std::int64_t> cue) {
    plan.chunks.emplace_back(kind, s / 30.0, (s + source) / 30.0, s, s + source, o, o + target, cue, target - source);
    s += source;
    o += target;
  };
  for (int i = 0; i < 150; ++i) {
    add(ChunkKind::gap, 2, 2, std::nullopt);
    // Cues 0, 5, 10 and so on grow from 3 frames to 9. These 30 cues add 6 frames each, the 180 by
    // which output exceeds source.
    add(ChunkKind::cue, 3, i % 5 ? 3 : 9, i);
  }
  // Both lengths are worked out before the call moves the source position, so each is 900 - 750 =
  // 150.
  add(ChunkKind::tail, 900 - s, 900 - s, std::nullopt);
  // The totals are read from the running positions, so they must come after the last chunk is
  // added.
  plan.source_total_frames = s;
  plan.video_duration = s / 30.0;
  plan.total_frames = o;
  // One frame at 30 fps lasts 44100 / 30 = 1470 samples.
  plan.total_samples = o * 1470;
  return plan;
}

// Counts regular files directly in the folder and does not descend into subfolders.
std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

}  // namespace

int main() {
  const fs::path video = qvn::testing::cached_media(
      "bench-30s-360p.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=640x360:rate=30:duration=30", "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p", "-f", "mp4", "{out}"});
  const auto plan = make_plan();
  fmt::print("plan: {} chunks, {} source frames, {} output frames\n", plan.chunks.size(), plan.source_total_frames,
             plan.total_frames);
  fmt::print("{:<14} {:>12} {:>13} {:>7} {:>18}\n", "strategy", "single s", "segmented s", "ratio",
             "peak workspace MB");
  for (const char* strategy : {"freeze_frame", "frame_blend"}) {
    // Each strategy gets two new folders, which keeps the single pass's files out of the segmented
    // size.
    qvn::testing::TempDir single("qvn-bench-single-");
    qvn::testing::TempDir segmented("qvn-bench-segmented-");
    double single_s = 0, segmented_s = 0;
    {
      qvn::testing::ConsoleCapture quiet;
      auto start = Clock::now();
      qvn::advanced::_render_plan_single_pass(video.string(), plan, (single / "timeline_video.mp4").string(),
                                              strategy, single.path().string());
      single_s = std::chrono::duration<double>(Clock::now() - start).count();
      start = Clock::now();
      qvn::advanced::_render_plan_segmented(video.string(), plan, (segmented / "timeline_video.mp4").string(),
                                            strategy, segmented.path().string());
      segmented_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // The folder is measured here, while its owner is still in scope. Sizes are in units of a
    // million bytes.
    fmt::print("{:<14} {:>12.2f} {:>13.2f} {:>7.3f} {:>18.2f}\n", strategy, single_s, segmented_s,
               segmented_s / single_s, folder_bytes(segmented.path()) / 1e6);
  }
  return 0;
}
