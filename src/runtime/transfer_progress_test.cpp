/*
 * Checks the printed progress events down to their bytes, with the console captured and a fake
 * clock in place of real waiting. Most transfer tests make a first call that sets the baseline,
 * advance the clock and inspect the next printed line. The report tests cover clamping, key order
 * and the nesting of request ids, and the last test has several threads print at once.
 */
#include "runtime/transfer_progress.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/console_capture.h"

namespace qvn::runtime {
namespace {

using testing::ConsoleCapture;

// The event lines printed so far, each checked to be text + lone "\n".
std::vector<std::string> event_lines(const ConsoleCapture& capture) {
  // The capture holds an event's text and its newline as separate entries, hence the step of two.
  // The bounds check stops an odd count from reading past the end after the expectation has
  // failed.
  auto texts = capture.texts();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < texts.size(); i += 2) {
    EXPECT_LT(i + 1, texts.size());
    if (i + 1 < texts.size()) {
      EXPECT_EQ(texts[i + 1], "\n");
    }
    lines.push_back(texts[i]);
  }
  return lines;
}

json::Json event_of(const std::string& line) {
  EXPECT_TRUE(line.starts_with("[PARTIAL] ")) << line;
  // Skips the 10 characters of the "[PARTIAL] " prefix.
  return json::parse(std::string_view(line).substr(10));
}

TEST(TransferProgress, WorkedExampleByteForByte) {
  ConsoleCapture capture;
  FakeClock clock;
  TransferProgress progress("asr_upload", "上传音频", clock);
  progress(2097152, 41943040);
  clock.advance(0.5);
  // Half a second after the first event and not complete, so nothing is printed.
  progress(4194304, 41943040);
  clock.advance(9.5);
  progress(15728640, 41943040);

  auto lines = event_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[PARTIAL] {\"stage\": \"transfer\", \"transfer_stage\": \"asr_upload\", \"message\": "
            "\"上传音频 2.0 / 40.0 MB\", \"state\": \"transferring\", \"bytes_done\": 2097152, "
            "\"bytes_total\": 41943040, \"bytes_per_second\": 0, \"eta_seconds\": null, "
            "\"progress\": 5.0}");
  // 13631488 bytes moved since the baseline in 10 s give 1363148.8 bytes a second. The 26214400
  // bytes left then take about 19.2 s, shown as 19.
  EXPECT_EQ(lines[1],
            "[PARTIAL] {\"stage\": \"transfer\", \"transfer_stage\": \"asr_upload\", \"message\": "
            "\"上传音频 15.0 / 40.0 MB · 1.30 MB/s · 预计剩余 19 秒\", \"state\": \"transferring\", "
            "\"bytes_done\": 15728640, \"bytes_total\": 41943040, \"bytes_per_second\": 1363149, "
            "\"eta_seconds\": 19, \"progress\": 37.5}");
  EXPECT_GE(capture.flushes(), 2u);
}

TEST(TransferProgress, ThrottleCompletionAndReset) {
  ConsoleCapture capture;
  FakeClock clock;
  TransferProgress progress("model_download", "下载人声分离模型", clock);
  progress(0, 1000);
  clock.advance(0.2);
  progress(500, 1000);  // held back
  clock.advance(0.2);
  progress(1000, 1000);  // complete: printed at once
  auto lines = event_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  json::Json done = event_of(lines[1]);
  // 1000 bytes in 0.4 s are too few to show at two decimals, but the speed is not zero, so its
  // part of the message stays. The remaining time is left out because nothing remains, while the
  // field still says 0.
  EXPECT_EQ(done["message"], "下载人声分离模型 0.0 / 0.0 MB · 0.00 MB/s");
  EXPECT_EQ(done["eta_seconds"], 0);
  EXPECT_EQ(json::dumps(done["progress"]), "99.0");

  // A new attempt prints its first call at once, with a new baseline.
  capture.clear();
  progress.reset();
  clock.advance(0.1);
  // Without the reset this call would be held back, as only 0.1 s have passed since the last
  // event. The 600 bytes become the new baseline and do not count as speed.
  progress(600, 1000);
  clock.advance(0.5);
  progress(700, 1000);
  clock.advance(0.5);
  progress(700, 1000);  // a second after the first event
  lines = event_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  json::Json first = event_of(lines[0]);
  EXPECT_EQ(first["bytes_per_second"], 0);
  EXPECT_TRUE(first["eta_seconds"].is_null());
  json::Json later = event_of(lines[1]);
  // 100 bytes moved in one second since the new baseline, with 300 left, give 3 seconds.
  EXPECT_EQ(later["bytes_per_second"], 100);
  EXPECT_EQ(later["eta_seconds"], 3);
}

TEST(TransferProgress, MessageEdgeCases) {
  struct Case {
    const char* name;
    std::uint64_t initial, consumed, total;
    double seconds;
    const char* message;
    const char* eta;
    const char* progress;
  } cases[] = {
      // 0.4 s left: the message shows at least 1 second, the field rounds to 0.
      {"short remaining time", 0, 10485760, 14680064, 1.0, "L 10.0 / 14.0 MB · 10.00 MB/s · 预计剩余 1 秒",
       "0", "71.42857142857143"},
      {"no bytes moved", 1048576, 1048576, 4194304, 2.0, "L 1.0 / 4.0 MB", "null", "25.0"},
      {"whole seconds", 0, 1048576, 3145728, 4.0, "L 1.0 / 3.0 MB · 0.25 MB/s · 预计剩余 8 秒",
       "8", "33.333333333333336"},
      {"2.5 s rounds to even", 0, 2097152, 3407872, 4.0, "L 2.0 / 3.2 MB · 0.50 MB/s · 预计剩余 2 秒", "2",
       "61.53846153846154"},
  };
  // Each case gets its own capture, clock and progress object, so that its first call sets the
  // baseline. In the rounding case 2097152 bytes in 4 s give 524288 a second, and the 1310720 left
  // take exactly 2.5 s, which rounds to 2.
  for (const auto& c : cases) {
    ConsoleCapture capture;
    FakeClock clock;
    TransferProgress progress("asr_upload", "L", clock);
    progress(c.initial, c.total);
    clock.advance(c.seconds);
    progress(c.consumed, c.total);
    auto lines = event_lines(capture);
    ASSERT_EQ(lines.size(), 2u) << c.name;
    json::Json ev = event_of(lines[1]);
    EXPECT_EQ(ev["message"], c.message) << c.name;
    EXPECT_EQ(json::dumps(ev["eta_seconds"]), c.eta) << c.name;
    EXPECT_EQ(json::dumps(ev["progress"]), c.progress) << c.name;
  }
}

TEST(TransferProgress, ZeroTotalPrintsEveryCall) {
  ConsoleCapture capture;
  FakeClock clock;
  TransferProgress progress("model_download", "L", clock);
  // The clock never moves here. Both calls print because consumed equals total, which exempts them
  // from the one-second limit.
  progress(0, 0);
  progress(0, 0);
  auto lines = event_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  json::Json ev = event_of(lines[1]);
  EXPECT_EQ(ev["message"], "L 0.0 / 0.0 MB");
  // A zero total gives a progress of 0.0, which the clamp turns into the integer 0.
  EXPECT_EQ(json::dumps(ev["progress"]), "0");
}

TEST(Report, ProgressClampsAndKeyOrder) {
  struct Case {
    std::optional<double> progress;
    const char* expected;  // null: no key
  } cases[] = {
      {150, "100"}, {100, "100"}, {-3, "0"}, {0, "0"}, {42, "42.0"},
      {99.999, "99.999"}, {std::numeric_limits<double>::quiet_NaN(), "100"}, {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    json::Json ev = build_transfer_event("asr_prepare", "准备", c.progress);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ev.contains("progress"));
    } else {
      EXPECT_EQ(json::dumps(ev["progress"]), c.expected);
    }
  }
  // The extra "transfer_stage" replaces the value but not the position of the standard key, and a
  // null extra is still written.
  json::Json ev = build_transfer_event("s", "m", 5, "completed",
                                       {{"a", 1}, {"transfer_stage", "x"}, {"b", nullptr}});
  EXPECT_EQ(json::dumps(ev),
            "{\"stage\": \"transfer\", \"transfer_stage\": \"x\", \"message\": \"m\", \"state\": "
            "\"completed\", \"a\": 1, \"b\": null, \"progress\": 5.0}");
}

TEST(Report, RequestIdScopes) {
  ConsoleCapture capture;
  {
    auto outer = transfer_scope("req-1");
    report("vocal_separation", "a");
    {
      // The id keeps its JSON type: a number stays a number in the event.
      auto inner = transfer_scope(7);
      report("vocal_separation", "b");
      std::thread([] { report("vocal_separation", "other thread"); }).join();
    }
    report("vocal_separation", "c");
    // Unwinding must close the inner scope as well, so that "d" carries the outer id again.
    try {
      auto inner = transfer_scope("req-2");
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    report("vocal_separation", "d");
    // A falsy id hides the outer one for as long as its scope lasts; the event has no request_id
    // and does not fall back to "req-1".
    for (json::Json falsy : {json::Json(""), json::Json(nullptr), json::Json(0)}) {
      auto inner = transfer_scope(falsy);
      report("vocal_separation", "falsy");
    }
  }
  report("vocal_separation", "none");
  EXPECT_FALSE(transfer_request_id());

  std::vector<std::string> ids;
  for (const auto& line : event_lines(capture)) {
    json::Json ev = event_of(line);
    ids.push_back(ev.contains("request_id") ? json::dumps(ev["request_id"]) : "-");
    if (ev.contains("request_id")) {
      EXPECT_EQ(ev.items().begin().key(), "stage");
    }
  }
  // In print order: a, b, the other thread, c, d, the three falsy scopes, and the event after the
  // outer scope closed.
  EXPECT_EQ(ids, (std::vector<std::string>{"\"req-1\"", "7", "-", "\"req-1\"", "\"req-1\"", "-", "-",
                                           "-", "-"}));
  auto first = event_of(event_lines(capture)[0]);
  EXPECT_EQ(json::dumps(first),
            "{\"stage\": \"transfer\", \"transfer_stage\": \"vocal_separation\", \"message\": "
            "\"a\", \"state\": \"processing\", \"request_id\": \"req-1\"}");
}

TEST(Report, ConcurrentEventsStayWholeLines) {
  ConsoleCapture capture;
  FakeClock clock;
  // One object shared by the threads, so its own lock is contended as well as the event lock.
  TransferProgress shared("asr_upload", "上传音频", clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &shared] {
      for (int i = 0; i < 200; ++i) {
        report("asr_recognize", "线程 " + std::to_string(t), i % 100);
        // Consumed equals total, so no call is held back and the number of events is exact.
        shared(100, 100);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto msgs = capture.messages();
  // 8 threads with 200 rounds of two events, each captured as text plus newline.
  ASSERT_EQ(msgs.size(), 8u * 200u * 2u * 2u);
  for (std::size_t i = 0; i < msgs.size(); i += 2) {
    // An event and its newline must belong to one unit and sit side by side; text from another
    // thread between them would fail here.
    ASSERT_EQ(msgs[i].unit, msgs[i + 1].unit);
    ASSERT_EQ(msgs[i + 1].text, "\n");
    ASSERT_NO_THROW(event_of(msgs[i].text));
  }
}

}  // namespace
}  // namespace qvn::runtime
