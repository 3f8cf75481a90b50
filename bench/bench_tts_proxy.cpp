// The TTS proxy clients against the loopback fake proxy, served from a
// child process so this process's memory is the client's alone.
//  - a 256 MB reply is streamed to disk: the client's peak memory must not
//    grow with it (target: growth under 32 MB), and its speed is reported;
//  - one whole cue (request, 0.5 s MP3 reply, FFmpeg conversion) per
//    iteration: latency per cue (target: under 1 s on one core).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/cloud_manager.h"
#include "testing/console_capture.h"
#include "testing/temp_dir.h"
#include "testing/tts_proxy_fake.h"
#include "tts/clients.h"

namespace {

using qvn::testing::TtsProxyFake;

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::size_t kBigReply = 256u << 20;
  constexpr int kCues = 10;
  TtsProxyFake::mp3();  // make the cached media before forking

  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    TtsProxyFake fake;
    fake.set_default(TtsProxyFake::INDEXTTS2, TtsProxyFake::garbage(kBigReply));
    std::string base = fake.base_url("");
    (void)!write(to_parent[1], base.data(), base.size());
    close(to_parent[1]);
    char c;
    (void)!read(to_child[0], &c, 1);  // until the parent is done
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  char buffer[256];
  ssize_t n = read(to_parent[0], buffer, sizeof buffer);
  if (n <= 0) return 1;
  const std::string base(buffer, static_cast<std::size_t>(n));
  setenv("INDEXTTS2_BASE_URL", (base + "/indextts2").c_str(), 1);
  setenv("VCLONE_BASE_URL", (base + "/vc").c_str(), 1);
  qvn::runtime::CloudManager cloud("http://127.0.0.1:9");  // configuration from the environment
  cloud.set_token("bench");
  qvn::tts::ClientSeams seams;
  seams.cloud = &cloud;

  qvn::testing::TempDir dir;
  const std::string reference = dir.write("ref.wav", std::string(200000, 'r')).string();
  qvn::testing::ConsoleCapture quiet;

  qvn::tts::SynthesisCall big;
  big.text = "long";
  big.output_path = (dir / "big.wav").string();
  big.prompt_audio_path = reference;
  const long before = peak_rss_kb();
  auto start = std::chrono::steady_clock::now();
  qvn::tts::run_indextts2_tts(big, seams);  // the conversion of the junk fails; the download is measured
  const double download = seconds_since(start);
  const long growth = peak_rss_kb() - before;

  start = std::chrono::steady_clock::now();
  int ok = 0;
  for (int i = 0; i < kCues; ++i) {
    qvn::tts::SynthesisCall cue;
    cue.text = "cue";
    cue.output_path = (dir / ("dub_" + std::to_string(i) + ".wav")).string();
    cue.prompt_audio_path = reference;
    ok += qvn::tts::run_vclone_tts(cue, seams) ? 1 : 0;
  }
  const double per_cue = seconds_since(start) / kCues;

  close(to_child[1]);
  waitpid(child, nullptr, 0);
  std::printf("streamed reply: %zu MB in %.2f s (%.0f MB/s), peak memory growth %.1f MB (target < 32 MB)\n",
              kBigReply >> 20, download, (kBigReply >> 20) / download, growth / 1024.0);
  std::printf("whole cue (request, MP3 reply, conversion): %.0f ms per cue over %d cues, %d succeeded (target < 1000 ms)\n",
              per_cue * 1000, kCues, ok);
  return growth < 32 * 1024 && ok == kCues && per_cue < 1.0 ? 0 : 2;
}
