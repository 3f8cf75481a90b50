// One interpolation of a 10 s cue (300 frames, 640x360) to 360 frames with
// the stand-in interpolator, split into the backend's own time (trust
// checks, frame-set checks, the visual scan's reading) and the time of its
// children: FFmpeg (frame extraction, re-encode, thumbnail decodes), FFprobe
// and the stand-in.
//
//   build/bench/bench_rife_interpolation
//
// The FFmpeg tools are timed by this program itself: linked as "ffmpeg" and
// "ffprobe" into a folder put first on PATH, it runs the real tool and notes
// how long it took. The stand-in notes its own time.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "interpolation/rife_interpolation.h"
#include "interpolation/rife_runtime.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/rife_fixture.h"
#include "testing/temp_dir.h"
#include "testing/timed_tools.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  if (auto status = qvn::testing::run_as_timed_tool(argv, [](const std::string& tool, char**) { return tool; })) {
    return *status;
  }
  using namespace qvn;
  testing::TempDir dir;
  const fs::path root = dir / "rife", control = dir / "control";
  fs::create_directories(control);
  fs::create_directories(dir / "tmp");
  const std::string source = testing::cached_media(
      "bench-rife-cue.mp4",
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-frames:v",
       "300", "-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt", "yuv420p", "-color_range", "tv",
       "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-f", "mp4", "{out}"}).string();
  testing::trust_rife_standin(root);
  testing::time_tools_through(dir.path());
  testing::set_child_log(dir / "children.log");
  ::setenv(interpolation::RIFE_DIR_ENV, root.c_str(), 1);
  ::setenv("RIFE_STANDIN_CONTROL", control.c_str(), 1);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);

  double best_total = 1e9;
  testing::ChildTimes best_children;
  double best_standin = 0;
  for (int round = 0; round < 3; ++round) {
    fs::remove(dir / "children.log");
    fs::remove(control / "elapsed");
    testing::ConsoleCapture quiet;
    auto start = Clock::now();
    interpolation::apply_rife_interpolation(source, (dir / "out.mp4").string(), 360);
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    if (total < best_total) {
      best_total = total;
      best_children = testing::read_child_log(dir / "children.log");
      best_standin = 0;
      std::istringstream in(testing::read_file(control / "elapsed"));
      for (double s = 0; in >> s;) best_standin += s;
    }
  }
  const double children = best_children.wall_seconds + best_standin;
  fmt::print("interpolation of a 10 s cue (300 -> 360 frames, 640x360): {:.3f} s in all\n", best_total);
  fmt::print("  FFmpeg {:.3f} s, FFprobe {:.3f} s (summed; {:.3f} s of wall time with either running), "
             "stand-in interpolator {:.3f} s\n",
             best_children.kinds["ffmpeg"].second, best_children.kinds["ffprobe"].second, best_children.wall_seconds,
             best_standin);
  fmt::print("  backend's own time: {:.3f} s ({:.1f}% of the whole)\n", best_total - children,
             100.0 * (best_total - children) / best_total);
  return 0;
}
