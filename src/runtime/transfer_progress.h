// Progress events of long preparations and transfers: "[PARTIAL] " + one
// JSON object per line on standard output, serialised by one process-wide
// lock. Lock order: a TransferProgress instance, then the event lock, then
// the console sink.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace qvn::runtime {

using ExtraFields = std::vector<std::pair<std::string, json::Json>>;

// The event object as report prints it (without the thread's request id).
json::Json build_transfer_event(std::string_view stage, std::string_view message,
                                std::optional<double> progress = std::nullopt,
                                std::string_view state = "processing",
                                const ExtraFields& extra = {});

// Prints one event; progress is clamped to [0, 100] (integer 0 and 100 at
// the clamps). The current thread's request id, when truthy, comes last.
void report(std::string_view stage, std::string_view message,
            std::optional<double> progress = std::nullopt, std::string_view state = "processing",
            const ExtraFields& extra = {});

// Binds a request id to the current thread for its lifetime; threads
// started meanwhile do not see it.
class [[nodiscard]] TransferScope {
 public:
  explicit TransferScope(json::Json request_id);
  ~TransferScope();
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  std::optional<json::Json> previous_;
};

inline TransferScope transfer_scope(json::Json request_id) {
  return TransferScope(std::move(request_id));
}

// The current thread's binding (nullopt when none is open).
std::optional<json::Json> transfer_request_id();

// Byte progress of one upload or download: at most one event a second,
// plus every call that reports the transfer complete.
class TransferProgress {
 public:
  TransferProgress(std::string stage, std::string label, Clock& clock = system_clock());

  // Starts a new attempt; the next call fixes the byte baseline.
  void reset();
  void operator()(std::uint64_t consumed, std::uint64_t total);

 private:
  std::string stage_;
  std::string label_;
  Clock& clock_;
  std::mutex lock_;
  std::optional<std::uint64_t> initial_;
  double started_ = 0;
  std::optional<double> last_report_;  // nullopt: never printed this attempt
};

}  // namespace qvn::runtime
