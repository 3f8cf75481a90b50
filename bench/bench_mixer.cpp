// The merge's mixer on 10 minutes and on one hour of output, 1,000 cues and
// a background track each: from the converted cue files to the written
// 16-bit mix (cue reading and polish plans, the peak pass, the limiting and
// writing pass). FFmpeg's conversions are not part of it. Each length runs
// in a child process, so its peak memory is the mixer's own.
//
//   build/bench/bench_mixer [seconds...]      (default: 600 3600)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "render/block_mixer.h"
#include "render/sound_file.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qvn::render;
using Clock = std::chrono::steady_clock;

// The 1,000 cue paths are hard links to 20 generated files, so each file stands behind 50 cues and
// little has to be synthesised.
constexpr int kCues = 1000;
constexpr int kDistinctCues = 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A cue: 0.1 s of silence each side of a tone whose level wanders.
void write_cue(const fs::path& path, double seconds, int variant) {
  auto frames = static_cast<std::size_t>(seconds * MIX_SAMPLE_RATE);
  std::vector<float> s(2 * frames, 0.0f);
  // The bound adds to i instead of subtracting from frames, which is unsigned and would wrap for a
  // very short cue. With 8,820 frames or fewer the loop never runs and the cue is all silence.
  for (std::size_t i = 4410; i + 4410 < frames; ++i) {
    double t = static_cast<double>(i) / MIX_SAMPLE_RATE;
    // The level swings between 0.2 and 1.0 of 0.45, and the variant sets the pitch: 200 Hz for 0,
    // 903 Hz for 19. The right channel gets 0.8 of the left.
    auto v = static_cast<float>(0.45 * std::sin(2 * M_PI * (200 + 37 * variant) * t) * (0.6 + 0.4 * std::sin(7 * t)));
    s[2 * i] = v;
    s[2 * i + 1] = 0.8f * v;
  }
  Pcm16WavWriter w(path.string(), 2, MIX_SAMPLE_RATE);
  w.write(s);
  w.close();
}

// Writes through one reused block, so the memory used here does not grow with the length.
void write_background(const fs::path& path, double seconds) {
  Pcm16WavWriter w(path.string(), 2, MIX_SAMPLE_RATE);
  std::vector<float> block(2 * MIX_BLOCK_FRAMES);
  auto total = static_cast<std::int64_t>(seconds * MIX_SAMPLE_RATE);
  for (std::int64_t at = 0; at < total; at += static_cast<std::int64_t>(MIX_BLOCK_FRAMES)) {
    // The last block is usually partial; only its n frames are written, so stale samples behind
    // them stay out of the file.
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(MIX_BLOCK_FRAMES, total - at));
    for (std::size_t i = 0; i < n; ++i) {
      // Time comes from the absolute frame, not the place in the block, so the tones run on
      // without a jump at block edges.
      double t = static_cast<double>(at + static_cast<std::int64_t>(i)) / MIX_SAMPLE_RATE;
      block[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 110 * t));
      block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 165 * t));
    }
    w.write(std::span<const float>(block.data(), 2 * n));
  }
  w.close();
}

// Sent through a pipe as raw bytes, so it must stay trivially copyable: no strings, vectors or
// pointers.
struct Timing {
  double plan = 0, write = 0, total = 0;
  float peak = 0;
};

// What the merge does after the cue conversions, timed.
Timing mix(const fs::path& dir, double seconds, double spacing) {
  Timing t;
  auto start = Clock::now();
  const auto total = static_cast<std::int64_t>(seconds * MIX_SAMPLE_RATE) + 1;
  BlockMixer mixer(total);
  fs::create_directory(dir / "kept");
  for (int i = 0; i < kCues; ++i) {
    fs::path cue = dir / "cues" / fmt::format("cue-{}.wav", i);
    MixCue placed = plan_mix_cue(cue.string(), static_cast<std::int64_t>(i * spacing * MIX_SAMPLE_RATE), total, 1.2);
    fs::path kept = dir / "kept" / cue.filename();
    // Creating a link fails if the name exists, so each run needs a fresh directory. The cue is
    // planned from its first path, but the mixer is given this one.
    fs::create_hard_link(cue, kept);
    placed.file = kept.string();
    mixer.add_cue(std::move(placed));
  }
  // Opened for its frame count: the background file runs 5 s past the output, so its length is cut
  // to total.
  SoundReader bgm((dir / "bgm.wav").string());
  mixer.set_background(MixBackground{(dir / "bgm.wav").string(), 0.8f, std::min<std::int64_t>(bgm.frames(), total)});
  t.plan = seconds_since(start);
  auto pass = Clock::now();
  t.peak = mixer.write((dir / "mixed.wav").string());
  t.write = seconds_since(pass);
  t.total = seconds_since(start);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  if (lengths.empty()) lengths = {600, 3600};
  fmt::print("{:>9} {:>6} {:>9} {:>12} {:>9} {:>7} {:>7} {:>10} {:>7}\n", "output", "cues", "plan s", "mix+write s",
             "total s", "user s", "sys s", "peak MB", "peak");
  for (double seconds : lengths) {
    qvn::testing::TempDir dir("qvn-bench-mixer-");
    // For 600 s the cues start 0.6 s apart and last 0.48 s; for 3,600 s, 3.6 s and 2.88 s. At 0.8
    // of the spacing they never overlap, and the 3 s cap applies only above 3,750 s.
    const double spacing = seconds / kCues;
    const double cue_seconds = std::min(3.0, 0.8 * spacing);
    fs::create_directory(dir / "cues");
    for (int v = 0; v < kDistinctCues; ++v) write_cue(dir / fmt::format("distinct-{}.wav", v), cue_seconds, v);
    for (int i = 0; i < kCues; ++i) {
      fs::create_hard_link(dir / fmt::format("distinct-{}.wav", i % kDistinctCues),
                           dir / "cues" / fmt::format("cue-{}.wav", i));
    }
    write_background(dir / "bgm.wav", seconds + 5);

    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // The input files are written before the fork, so the child's CPU times cover the mix alone.
    // The child leaves by _exit, which runs no destructors on its copy of dir and does not flush
    // inherited output a second time.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Timing t = mix(dir.path(), seconds, spacing);
      ssize_t n = ::write(fds[1], &t, sizeof t);
      ::_exit(n == sizeof t ? 0 : 1);
    }
    ::close(fds[1]);
    Timing t;
    // Blocks until the child reports. As the parent has closed its own write end, a child that
    // dies early gives end of file and a count of 0 rather than a hang.
    ssize_t got = ::read(fds[0], &t, sizeof t);
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // A short read, a death by signal or a nonzero exit ends the whole run, leaving later lengths
    // unmeasured.
    if (got != sizeof t || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fmt::print("{:>8}s failed\n", seconds);
      return 1;
    }
    auto cpu = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    // Linux gives ru_maxrss in KiB, hence the division by 1024.
    fmt::print("{:>8}s {:>6} {:>9.3f} {:>12.3f} {:>9.3f} {:>7.3f} {:>7.3f} {:>10.1f} {:>7.3f}\n", seconds, kCues, t.plan,
               t.write, t.total, cpu(usage.ru_utime), cpu(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0,
               t.peak);
  }
  return 0;
}
