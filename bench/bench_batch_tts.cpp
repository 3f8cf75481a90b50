// A whole batch against a zero-latency TTS proxy fake, on the real clock:
// 200 cues (or argv[1]), each cut from a source file and synthesised (clip
// cut, request, MP3 conversion). Submissions are spaced 0.3 s apart, so the
// run can never beat (cues - 1) x 0.3 s; the target is to finish within 5 %
// of that floor, i.e. the pool and the per-cue work add no wait of their own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/temp_dir.h"
#include "testing/tts_proxy_fake.h"
#include "tts/batch_runner.h"

int main(int argc, char** argv) {
  using qvn::json::Json;
  const int cues = argc > 1 ? std::atoi(argv[1]) : 200;
  if (cues < 2) return 2;
  const auto source = qvn::testing::cached_media(
      "tts-source-30s.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "sine=frequency=220:sample_rate=44100:duration=30", "-ac", "2", "-f", "wav", "{out}"});
  qvn::testing::TtsProxyFake::mp3();  // the fake's reply, made before the clock starts

  qvn::testing::TtsProxyFake fake;
  auto cloud = fake.cloud("bench");
  qvn::testing::TempDir dir;
  qvn::tts::BatchRequest request;
  for (int i = 0; i < cues; ++i) {
    request.tasks.push_back(Json{{"index", i}, {"text", "cue"}, {"start", 1 + i % 20}, {"duration", 2}});
  }
  request.input_path = source.string();
  request.output_dir = (dir / "voices").string();
  request.extra = Json{{"language", "English"}};

  std::size_t succeeded = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    qvn::testing::ConsoleCapture quiet;
    qvn::tts::run_batch_tts(
        request, [&](const Json& r) { succeeded += r["success"] == true; }, {cloud.get(), nullptr, 30.0});
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double floor = (cues - 1) * qvn::tts::STAGGER_SEC;
  const double over = (elapsed / floor - 1.0) * 100.0;
  std::printf("cues: %d, succeeded: %zu, workers: 5\n", cues, succeeded);
  std::printf("elapsed: %.2f s, spacing floor: %.2f s, over the floor: %.2f %% (target: under 5 %%)\n", elapsed, floor,
              over);
  std::printf("peak requests in flight: %d\n", fake.peak_in_flight());
  return succeeded == static_cast<std::size_t>(cues) && over < 5.0 ? 0 : 1;
}
