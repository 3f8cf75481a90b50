// The advanced renderer's two heavy steps.
//
//   build/bench/bench_advanced_render
//
// BM_SinglePassRender: a 60 s 720p source rendered from a plan of 40 cues
// (every other one stretched) by the single pass, with frozen and with
// blended stretches, against the floor: a
// plain libx264 encode of that same output with the same settings. Target:
// the single pass within 1.10x of the floor ("ratio" by the wall clock,
// "cpu_ratio" by the CPU time of the FFmpeg runs).
//
// BM_MasterTrack: the master track of a 10-minute and a 1-hour plan (one
// 2 s cue every 3 s). Target: the peak resident memory does not grow with
// the plan's length and stays under 100 MB ("peak_MB").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "advanced/chunk_render.h"
#include "advanced/master_track.h"
#include "base/process.h"
#include "render/ffmpeg_runner.h"
#include "render/render_profiles.h"
#include "testing/audio.h"
#include "testing/media.h"
#include "testing/memory_use.h"
#include "testing/temp_dir.h"
#include "timeline/render_timeline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qvn;

const fs::path& source_720p() {
  static const fs::path p = testing::cached_media(
      "bench-720p-60s.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=1280x720:rate=30:duration=60", "-c:v", "libx264", "-preset", "veryfast",
                             "-crf", "23", "-pix_fmt", "yuv420p", "{out}"});
  return p;
}

timeline::TimelinePlan sixty_second_plan() {
  std::vector<timeline::TimelineCueInput> cues;
  for (int i = 0; i < 40; ++i) {
    const double start = 1.5 * i;
    // Every other cue speaks 1.6 s into a 1.0 s slot with 0.5 s to the next.
    cues.push_back({i, start, start + 1.0, i % 2 ? 70560 : 39690, "line"});
  }
  return timeline::build_timeline_plan(cues, 60.0, 30, 44100, 2, 500);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds (user + system) of the finished children so far: on a busy
// machine a fairer measure of the work than the wall clock.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_SinglePassRender(benchmark::State& state) {
  const std::string mode = state.range(0) ? "frame_blend" : "freeze_frame";
  state.SetLabel(mode);
  const timeline::TimelinePlan plan = sixty_second_plan();
  const std::string source = source_720p().string();
  double render = 0, floor = 0, render_cpu = 0, floor_cpu = 0;
  for (auto _ : state) {
    testing::TempDir work;
    const fs::path out = work / "timeline_video.mp4";
    auto t0 = Clock::now();
    double c0 = children_cpu_seconds();
    advanced::_render_plan_single_pass(source, plan, out.string(), mode, work.path().string());
    render += seconds_since(t0);
    render_cpu += children_cpu_seconds() - c0;
    // The floor: the same frames through the same encoder settings.
    std::vector<std::string> args = {"-i", out.string(), "-an"};
    for (std::string& a : render::_render_video_encoder_args("18")) args.push_back(a);
    for (const char* a : {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-video_track_timescale", "30000"}) {
      args.push_back(a);
    }
    args.push_back((work / "plain.mp4").string());
    t0 = Clock::now();
    c0 = children_cpu_seconds();
    render::_run_ffmpeg_command(args, "plain encode");
    floor += seconds_since(t0);
    floor_cpu += children_cpu_seconds() - c0;
  }
  state.counters["render_s"] = render / static_cast<double>(state.iterations());
  state.counters["plain_s"] = floor / static_cast<double>(state.iterations());
  state.counters["ratio"] = render / floor;
  state.counters["cpu_ratio"] = render_cpu / floor_cpu;
  state.counters["frames"] = static_cast<double>(plan.total_frames);
  state.counters["chunks"] = static_cast<double>(plan.chunks.size());
}
BENCHMARK(BM_SinglePassRender)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

void write_prepared(const fs::path& path, std::int64_t frames) {
  std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>((i % 200) / 100.0 - 1.0);
  testing::write_float_wav(path, samples, 2);
}

void BM_MasterTrack(benchmark::State& state) {
  const std::int64_t minutes = state.range(0);
  testing::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back((dir / ("cue_" + std::to_string(i) + ".wav")).string());
    write_prepared(files.back(), 88200);
  }
  std::vector<timeline::TimelineCueInput> cues;
  std::map<std::int64_t, std::string> prepared;
  for (std::int64_t i = 0; i < minutes * 20; ++i) {
    cues.push_back({i, 3.0 * static_cast<double>(i), 3.0 * static_cast<double>(i) + 2.0, 88200, "line"});
    prepared[i] = files[static_cast<std::size_t>(i) % files.size()];
  }
  const timeline::TimelinePlan plan =
      timeline::build_timeline_plan(cues, static_cast<double>(minutes) * 60.0, 30, 44100, 2, 500);
  const fs::path out = dir / "master_audio.wav";
  long peak_growth = 0;
  for (auto _ : state) {
    const long before = testing::status_kib("VmRSS:");
    testing::reset_peak_resident();
    advanced::_write_master_audio(plan, prepared, out.string());
    peak_growth = std::max(peak_growth, testing::status_kib("VmHWM:") - before);
  }
  state.counters["peak_MB"] = static_cast<double>(testing::status_kib("VmHWM:")) / 1024.0;
  state.counters["growth_MB"] = static_cast<double>(peak_growth) / 1024.0;
  state.counters["MB_written"] = static_cast<double>(fs::file_size(out)) / 1e6;
}
BENCHMARK(BM_MasterTrack)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
