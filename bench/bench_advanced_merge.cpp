// A whole advanced merge of a 60 s 720p video (30 cues, a third of them
// overrunning their slot, a background track, subtitles burned) against the
// time its FFmpeg and FFprobe children take: the driver's own share is the
// difference. Target: under 5 %. Once per single-pass strategy.
//
//   build/bench/bench_advanced_merge
//
// The children are timed by this program itself: linked as "ffmpeg" and
// "ffprobe" into a folder put first on PATH, it runs the real tool and notes
// how long it took.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "render/basic_merge.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/temp_dir.h"
#include "testing/timed_tools.h"

namespace {

namespace fs = std::filesystem;
using qvn::json::Json;
using Clock = std::chrono::steady_clock;

// What a child run is for, from its arguments.
std::string kind_of(const std::string& tool, char** argv) {
  if (tool == "ffprobe") return "probes";
  for (char** a = argv; *a; ++a) {
    const std::string arg = *a;
    if (arg.rfind("atempo=", 0) == 0) return "speed-ups";
    if (arg == "pcm_f32le") return "cue-decodes";
    if (arg == "-/filter_complex" || arg == "-filter_complex_script") return "render";
    if (arg == "+faststart") return "mux";
  }
  return "other";
}

fs::path make(const std::string& name, std::vector<std::string> argv) { return qvn::testing::cached_media(name, argv); }

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = qvn::testing::run_as_timed_tool(argv, kind_of)) return *status;
  (void)argc;

  const fs::path video = make("bench-60s-720p.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                     "testsrc2=size=1280x720:rate=30:duration=60", "-f", "lavfi", "-i",
                                                     "sine=frequency=220:sample_rate=44100:duration=60", "-ac", "2",
                                                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                                     "-c:a", "aac", "-shortest", "-f", "mp4", "{out}"});
  const fs::path bgm = make("bench-60s-bgm.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "aevalsrc=0.3*sin(2*PI*110*t)|0.3*sin(2*PI*165*t):d=60:s=44100",
                                                  "-c:a", "pcm_s16le", "-f", "wav", "{out}"});
  std::vector<fs::path> speech;
  for (int v = 0; v < 3; ++v) {
    const double seconds = v == 2 ? 2.6 : 1.2;  // the long one overruns its 1.5 s slot
    speech.push_back(make(fmt::format("bench-adv-cue-{}.wav", v),
                          {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           fmt::format("aevalsrc=0.4*sin(2*PI*{}*t)*(0.6+0.4*sin(9*t)):d={}:s=24000", 180 + 40 * v,
                                       seconds),
                           "-c:a", "pcm_s16le", "-f", "wav", "{out}"}));
  }
  Json segments = Json::array();
  for (int i = 0; i < 30; ++i) {
    segments.push_back({{"start", i * 2.0}, {"end", i * 2.0 + 1.5},
                        {"path", speech[static_cast<std::size_t>(i % 3)].string()},
                        {"text", fmt::format("Line {} of the dubbed dialogue", i)}});
  }

  qvn::testing::TempDir dir("qvn-bench-advanced-");
  qvn::testing::time_tools_through(dir.path());
  ::setenv("QVN_CACHE_DIR", (dir / "cache").c_str(), 1);

  fmt::print("{:<16} {:>9} {:>10} {:>9} {:>9} {:>8}\n", "60 s 720p", "merge s", "children s", "children",
             "own share", "result");
  for (const char* strategy : {"freeze_frame", "frame_blend"}) {
    fs::path log = dir / (std::string("children-") + strategy + ".log");
    qvn::testing::set_child_log(log);
    qvn::render::MergeOptions options;
    options.strategy = strategy;
    options.bgm_path = bgm.string();
    options.subtitle_style = {{"enabled", true}};
    bool ok = false;
    auto start = Clock::now();
    {
      qvn::testing::ConsoleCapture quiet;
      try {
        ok = qvn::render::merge_audios_to_video(video.string(), segments, (dir / "out.mp4").string(), options);
      } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
      }
    }
    double merge = std::chrono::duration<double>(Clock::now() - start).count();
    const qvn::testing::ChildTimes children = qvn::testing::read_child_log(log);
    fmt::print("{:<16} {:>9.2f} {:>10.2f} {:>9} {:>8.2f}% {:>8}\n", strategy, merge, children.seconds, children.runs,
               100.0 * (merge - children.seconds) / merge, ok ? "ok" : "FAILED");
    fmt::print("  {}the driver's own {:.2f} s\n", children.summary(), merge - children.seconds);
  }
  return 0;
}
