// A clock for code that sleeps on several threads at once: every sleep is
// recorded with the thread's order of asking, and takes no time.
#pragma once

#include <mutex>
#include <vector>

#include "base/clock.h"

namespace qvn::testing {

class RecordingClock : public Clock {
 public:
  double monotonic() override {
    std::lock_guard<std::mutex> lk(mutex_);
    return now_;
  }
  double wall() override { return 1.7e9 + monotonic(); }
  void sleep(double seconds) override {
    std::lock_guard<std::mutex> lk(mutex_);
    sleeps_.push_back(seconds);
    if (seconds > 0) now_ += seconds;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mutex_);
    sleeps_.clear();
  }
  std::vector<double> sleeps() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  double now_ = 1000.0;
  std::vector<double> sleeps_;
};

}  // namespace qvn::testing
