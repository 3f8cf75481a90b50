// A local batch against a zero-latency clone-speech fake, on the real
// clock: 200 cues (or argv[1]), each cut from a source file, synthesised,
// written and measured. The same batch runs on one thread and on the
// envelope's limit of 8; with no service latency the floor the limit sets
// is the one-thread time divided by min(8, cores), and the report shows how
// close the pool comes to it and that the fake never saw more than 8
// requests at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "local_providers/config.h"
#include "local_providers/workflows.h"
#include "testing/console_capture.h"
#include "testing/fake_http.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace {

using qvn::json::Json;

struct Run {
  double seconds = 0;
  std::size_t succeeded = 0;
  int peak = 0;
};

Run run_batch(int cues, int concurrency, const std::string& source, const std::string& wav) {
  qvn::testing::FakeHttpServer fake;
  qvn::testing::Reply reply;
  reply.headers = {{"Content-Type", "audio/wav"}};
  reply.body = wav;
  fake.set_default("POST", "/v1/tts/generate", reply);
  std::istringstream envelope(R"({"schema_version": 1, "stage": "tts", "provider": {"protocol": "qvn_tts_v1", )"
                              R"("base_url": ")" + fake.url("/v1") + R"(", "model": "m", "max_concurrency": )" +
                              std::to_string(concurrency) + "}}");
  const auto config = qvn::local_providers::read_local_provider_config(envelope, "tts");
  qvn::testing::TempDir dir;
  qvn::local_providers::BatchTtsRequest request;
  for (int i = 0; i < cues; ++i) {
    request.tasks.push_back(Json{{"index", i}, {"text", "cue"}, {"start", 1 + i % 20}, {"duration", 2}});
  }
  request.input_path = source;
  request.output_dir = (dir / "voices").string();
  Run run;
  const auto start = std::chrono::steady_clock::now();
  Json records;
  {
    qvn::testing::ConsoleCapture quiet;
    records = qvn::local_providers::run_local_batch_tts(config, request);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const Json& r : records) run.succeeded += r["success"] == true;
  run.peak = fake.peak_in_flight();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int cues = argc > 1 ? std::atoi(argv[1]) : 200;
  if (cues < 1) return 2;
  const auto source = qvn::testing::cached_media(
      "tts-source-30s.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "sine=frequency=220:sample_rate=44100:duration=30", "-ac", "2", "-f", "wav", "{out}"});
  const std::string wav = qvn::testing::read_file(qvn::testing::wav_tone());

  const Run serial = run_batch(cues, 1, source.string(), wav);
  const Run pooled = run_batch(cues, 8, source.string(), wav);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double floor = serial.seconds / std::min(8u, cores);
  std::printf("cues: %d; one thread: %.2f s (%.1f ms per cue), succeeded %zu, peak in flight %d\n", cues,
              serial.seconds, serial.seconds * 1000 / cues, serial.succeeded, serial.peak);
  std::printf("max_concurrency 8: %.2f s, succeeded %zu, peak in flight %d (limit 8)\n", pooled.seconds,
              pooled.succeeded, pooled.peak);
  std::printf("floor set by the limit (one-thread time / %u): %.2f s; pooled run at %.2f x the floor\n",
              std::min(8u, cores), floor, pooled.seconds / floor);
  const bool ok = serial.succeeded == static_cast<std::size_t>(cues) &&
                  pooled.succeeded == static_cast<std::size_t>(cues) && pooled.peak <= 8 && serial.peak <= 1;
  return ok ? 0 : 1;
}
