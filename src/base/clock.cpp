#include "base/clock.h"

#include <algorithm>
#include <thread>

#include "base/fatal_signal.h"

namespace qvn {

namespace {

class SystemClock : public Clock {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double wall() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // In slices, so a stop recorded for this thread's section ends the wait
  // early; the caller decides what that means.
  void sleep(double seconds) override {
    if (!(seconds > 0)) return;
    using Steady = std::chrono::steady_clock;
    const Steady::time_point end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                       std::chrono::duration<double>(seconds));
    for (;;) {
      if (fatal::cut_now() != fatal::Cut::None) return;
      const Steady::time_point now = Steady::now();
      if (now >= end) return;
      std::this_thread::sleep_for(std::min<Steady::duration>(end - now, kSlice));
    }
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{50};
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace qvn
