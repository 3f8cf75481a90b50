// The frame-by-frame visual check of a 60 s clip (1800 frames at 30 fps,
// 640x360) against its re-encode, next to FFmpeg decoding both clips to
// the same 16x16 thumbnails by itself (both decoders at once, as the scan
// runs them). The scan's own share is what it adds to that decode; the
// target is at most 1.2x.
//
//   build/bench/bench_visual_scan
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/process.h"
#include "interpolation/visual_check.h"
#include "interpolation/visual_metrics.h"
#include "testing/media.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qvn;

std::string clip(const std::string& name, const std::string& crf) {
  return testing::cached_media(name, {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=size=640x360:rate=30", "-frames:v", "1800", "-c:v", "libx264",
                                      "-preset", "veryfast", "-crf", crf, "-pix_fmt", "yuv420p", "-color_range", "tv",
                                      "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                      "-f", "mp4", "{out}"})
      .string();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const std::string source = clip("bench-scan-source.mp4", "18"), output = clip("bench-scan-output.mp4", "12");
  double best_scan = 1e9, best_decode = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    auto summary = interpolation::_scan_rife_visual_contract_full(source, output, 1800, 1800);
    best_scan = std::min(best_scan, seconds_since(start));
    if (summary.frames != 1800) return 1;

    start = Clock::now();
    std::vector<std::thread> decoders;
    for (const std::string& path : {source, output}) {
      decoders.emplace_back([path] {
        proc::Options options;
        options.output = proc::Output::Discard;
        interpolation::VisualMetricsStream stream(path, 1800, 16);
        proc::run(stream.command(), options);
      });
    }
    for (auto& d : decoders) d.join();
    best_decode = std::min(best_decode, seconds_since(start));
  }
  fmt::print("visual scan of 2 x 1800 frames: {:.3f} s; FFmpeg decode of both to thumbnails: {:.3f} s; ratio {:.3f} "
             "(target <= 1.2)\n",
             best_scan, best_decode, best_scan / best_decode);
  return best_scan / best_decode <= 1.2 ? 0 : 1;
}
