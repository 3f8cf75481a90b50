// Vocal separation of long inputs: the stand-in deployment (the backend
// built with the stand-in model's pin) separates 2, 10, 40 and 120 minutes
// of 44.1 kHz stereo as the shell runs it, each in its own process, and the
// figures are its wall time and peak resident memory (target: flat, under
// 400 MB, time linear). Then the front end's time per chunk (reading, STFT,
// inverse STFT, overlap-add, stem writing) against the model's own run, and
// the peak of 48 kHz inputs, which are resampled in memory, per minute.
// Plain main; the lengths may be given as arguments (minutes). Inputs are
// generated here and deleted after each run.
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "testing/backend_run.h"
#include "testing/console_capture.h"
#include "testing/temp_dir.h"
#include "vocal/mdx_inference.h"
#include "vocal/onnx_session.h"
#include "vocal/stem_audio.h"
#include "vocal/vocal_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace qvn::vocal;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct ChildRun {
  double wall = 0;
  double peak_mib = 0;  // the child's resident high-water mark
  int status = -1;
};

// The stand-in backend's "vocal_separation" action in a child process.
ChildRun separate_in_child(const fs::path& dir, const fs::path& input) {
  const std::string exe = std::string(QVN_BINARY_DIR) + "/tools/qvn-backend-vocal-standin";
  const std::vector<std::string> args = {exe, "--action", "vocal_separation", "--input", input.string(), "--output",
                                         (dir / "out").string(), "--json"};
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "QVN_LOG_DIR=" + (dir / "logs").string(),
                                        "QVN_MODEL_DIR=" + (dir / "models").string(),
                                        "QVN_CACHE_DIR=" + (dir / "runtime-cache").string(),
                                        std::string("PATH=") + std::getenv("PATH")};
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string log = (dir / "run.log").string();
  std::fflush(stdout);  // nothing buffered for the child to write again
  auto t = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::freopen(log.c_str(), "w", stdout);
    if (!out || !std::freopen("/dev/null", "r", stdin)) _exit(127);
    ::dup2(::fileno(stdout), 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ChildRun run;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.wall = seconds_since(t);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  const qvn::json::Json result = qvn::testing::result_of(qvn::testing::read_file(log));
  if (run.status != 0 || !result.is_object() || result.value("success", false) != true) {
    throw std::runtime_error("the separation failed: " + qvn::testing::read_file(log));
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> minutes = {2, 10, 40, 120};
  if (argc > 1) {
    minutes.clear();
    for (int i = 1; i < argc; ++i) minutes.push_back(std::atoi(argv[i]));
  }
  qvn::testing::TempDir dir;
  fs::create_directories(dir / "models");
  const fs::path model = fs::path(QVN_SOURCE_DIR) / "testing/models/vocal_standin.onnx";
  fs::copy_file(model, dir / "models" / "vocal_standin.onnx");

  fmt::print("Stand-in deployment, \"vocal_separation\" of 44.1 kHz stereo 16-bit WAV, one process per run, CPU\n");
  fmt::print("{:>8} {:>7} {:>10} {:>12} {:>14}\n", "minutes", "chunks", "wall s", "s per minute", "peak RSS MiB");
  std::vector<ChildRun> runs;
  for (int m : minutes) {
    const fs::path input = dir / "input.wav";
    const std::size_t frames = static_cast<std::size_t>(m) * 60 * 44100;
    test::write_long_sound(input, 44100, 2, frames);
    const ChildRun r = separate_in_child(dir.path(), input);
    fs::remove(input);
    fs::remove_all(dir / "out");
    fmt::print("{:>8} {:>7} {:>10.1f} {:>12.2f} {:>14.0f}\n", m, chunk_layout(frames, ModelParams{}).chunks.size(),
               r.wall, r.wall / m, r.peak_mib);
    std::fflush(stdout);
    runs.push_back(r);
  }

  // The front end against the model, per chunk, on a 10-minute file read
  // and written as the driver does.
  {
    const fs::path input = dir / "front.wav";
    const std::size_t frames = 10 * 60 * 44100;
    test::write_long_sound(input, 44100, 2, frames);
    qvn::testing::ConsoleCapture quiet;
    OnnxVocalModel session(model, false, {});
    test::TimedModel timed(session);
    MixFile first(input.string());
    const MixScan scan = scan_mix(first);
    MixFile mix(input.string());
    auto t = Clock::now();
    {
      StemFiles stems((dir / "v.wav").string(), (dir / "i.wav").string());
      run_mdx_inference(scan.frames, scan.peak, mix, stems, timed, ModelParams{});
      stems.commit();
    }
    const double total = seconds_since(t);
    const double chunks = static_cast<double>(chunk_layout(frames, ModelParams{}).chunks.size());
    quiet.clear();
    fs::remove(input);
    fs::remove(dir / "v.wav");
    fs::remove(dir / "i.wav");
    fmt::print("Per chunk over 10 minutes ({:.0f} chunks): front end {:.1f} ms, model {:.1f} ms ({:.1f}% of it)\n",
               chunks, (total - timed.seconds) / chunks * 1000, timed.seconds / chunks * 1000,
               (total - timed.seconds) / timed.seconds * 100);
  }

  // 48 kHz input is resampled as a whole, so its peak grows with its length.
  {
    double peaks[2] = {0, 0};
    const int lengths[2] = {2, 10};
    for (int i = 0; i < 2; ++i) {
      const fs::path input = dir / "input48.wav";
      test::write_long_sound(input, 48000, 2, static_cast<std::size_t>(lengths[i]) * 60 * 48000);
      const ChildRun r = separate_in_child(dir.path(), input);
      fs::remove(input);
      fs::remove_all(dir / "out");
      peaks[i] = r.peak_mib;
      fmt::print("48 kHz stereo, {:>3} minutes: {:7.1f} s wall, peak RSS {:.0f} MiB\n", lengths[i], r.wall, r.peak_mib);
    }
    fmt::print("48 kHz stereo: about {:.1f} MiB of peak per minute of input\n", (peaks[1] - peaks[0]) / 8.0);
  }
  return 0;
}
