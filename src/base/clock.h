// Time as a seam: code that waits or retries takes a Clock, so tests can
// run its back-off in no time.
#pragma once

#include <chrono>
#include <vector>

namespace qvn {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds from an arbitrary origin.
  virtual double monotonic() = 0;
  // Seconds since the Unix epoch.
  virtual double wall() = 0;
  virtual void sleep(double seconds) = 0;
};

// The real clocks.
Clock& system_clock();

// A clock that only moves when slept or advanced.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double start = 1000.0, double wall_start = 1.7e9)
      : now_(start), wall_(wall_start) {}
  double monotonic() override { return now_; }
  double wall() override { return wall_; }
  void sleep(double seconds) override {
    ++sleeps;
    slept.push_back(seconds);
    advance(seconds);
  }
  void advance(double seconds) {
    if (seconds > 0) { now_ += seconds; wall_ += seconds; }
  }
  int sleeps = 0;
  std::vector<double> slept;  // every sleep, in order

 private:
  double now_;
  double wall_;
};

}  // namespace qvn
