// A whole basic merge of a 10-minute video (300 cues, every fifth sped up,
// and a background track) against the time its FFmpeg and FFprobe children
// take: the merge's own share is the difference. Once with the picture
// copied, once with subtitles burned in.
//
//   build/bench/bench_merge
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
  for (char** a = argv; *a && a[1]; ++a) {
    std::string arg = *a;
    if (std::string(a[1]) != "pcm_s16le") continue;
    if (arg == "-c:a") return "cue-conversions";
    if (arg == "-acodec") return "background";
  }
  return "final";
}

fs::path make(const std::string& name, std::vector<std::string> argv) { return qvn::testing::cached_media(name, argv); }

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = qvn::testing::run_as_timed_tool(argv, kind_of)) return *status;
  (void)argc;

  const fs::path video = make("bench-10min.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc=size=320x240:rate=25:duration=600", "-f", "lavfi", "-i",
                                                  "sine=frequency=220:sample_rate=44100:duration=600", "-ac", "2",
                                                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                                  "-c:a", "aac", "-shortest", "-f", "mp4", "{out}"});
  const fs::path bgm = make("bench-10min-bgm.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                    "aevalsrc=0.3*sin(2*PI*110*t)|0.3*sin(2*PI*165*t):d=600:s=44100",
                                                    "-c:a", "pcm_s16le", "-f", "wav", "{out}"});
  std::vector<fs::path> speech;
  for (int v = 0; v < 5; ++v) {
    // Synthesised speech arrives as 24 kHz mono WAV; some runs long.
    double seconds = v == 4 ? 2.5 : 1.6;
    speech.push_back(make(fmt::format("bench-cue-{}.wav", v),
                          {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           fmt::format("aevalsrc=0.4*sin(2*PI*{}*t)*(0.6+0.4*sin(9*t)):d={}:s=24000", 180 + 40 * v,
                                       seconds),
                           "-c:a", "pcm_s16le", "-f", "wav", "{out}"}));
  }
  Json segments = Json::array();
  for (int i = 0; i < 300; ++i) {
    segments.push_back({{"start", i * 2.0}, {"end", i * 2.0 + 1.8}, {"path", speech[static_cast<std::size_t>(i % 5)].string()},
                        {"text", fmt::format("Line {} of the dubbed dialogue", i)}});
  }

  qvn::testing::TempDir dir("qvn-bench-merge-");
  qvn::testing::time_tools_through(dir.path());

  fmt::print("{:<22} {:>9} {:>10} {:>9} {:>7} {:>8}\n", "10-minute merge", "merge s", "children s", "children",
             "ratio", "result");
  for (bool subtitles : {false, true}) {
    fs::path log = dir / (subtitles ? "children-subtitles.log" : "children-copy.log");
    qvn::testing::set_child_log(log);
    qvn::render::MergeOptions options;
    options.bgm_path = bgm.string();
    if (subtitles) options.subtitle_style = {{"enabled", true}};
    bool ok = false;
    auto start = Clock::now();
    {
      qvn::testing::ConsoleCapture quiet;
      ok = qvn::render::merge_audios_to_video(video.string(), segments, (dir / "out.mp4").string(), options);
    }
    double merge = std::chrono::duration<double>(Clock::now() - start).count();
    const qvn::testing::ChildTimes children = qvn::testing::read_child_log(log);
    fmt::print("{:<22} {:>9.2f} {:>10.2f} {:>9} {:>7.3f} {:>8}\n", subtitles ? "subtitles burned" : "picture copied",
               merge, children.seconds, children.runs, merge / children.seconds, ok ? "ok" : "FAILED");
    fmt::print("  {}the merge's own {:.2f} s\n", children.summary(), merge - children.seconds);
  }
  return 0;
}
