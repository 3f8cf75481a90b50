/*
 * Turns stage messages and byte counts into JSON event lines on the console. A TransferProgress
 * call drops updates that come too soon, works out speed, remaining time and percentage, and hands
 * them to report. That builds the event, adds the request id bound to the calling thread and
 * prints the line under the process-wide lock. The instance lock is held through the print, so
 * events of one transfer come out in the order they were computed.
 */
#include "runtime/transfer_progress.h"

#include <algorithm>
#include <cmath>

#include "base/console.h"
#include "base/numbers.h"

namespace qvn::runtime {

namespace {

constexpr double kMiB = 1048576.0;

// Built on first use, so it is ready even if a static initialiser elsewhere reports an event.
std::mutex& output_lock() {
  static std::mutex m;
  return m;
}

// The optional keeps "no scope open" apart from a scope that bound a null id.
thread_local std::optional<json::Json> current_request_id;

// Values strictly between the limits stay floating point, so 42 prints as 42.0.
json::Json clamp_progress(double p) {
  json::Json upper = p < 100 ? json::Json(p) : json::Json(100);  // NaN gives 100
  double u = upper.get<double>();
  return u > 0 ? upper : json::Json(0);
}

json::Json nearest_integer(double v) {
  return json::Json(static_cast<std::int64_t>(num::round_half_even(v)));
}

}  // namespace

json::Json build_transfer_event(std::string_view stage, std::string_view message,
                                std::optional<double> progress, std::string_view state,
                                const ExtraFields& extra) {
  json::Json event = json::Json::object();
  event["stage"] = "transfer";
  event["transfer_stage"] = std::string(stage);
  event["message"] = std::string(message);
  event["state"] = std::string(state);
  // An extra field may replace a standard one, which keeps its place in the object. Progress is
  // set afterwards, so the argument wins over an extra of that name.
  for (const auto& [name, value] : extra) event[name] = value;
  if (progress) event["progress"] = clamp_progress(*progress);
  return event;
}

void report(std::string_view stage, std::string_view message, std::optional<double> progress,
            std::string_view state, const ExtraFields& extra) {
  json::Json event = build_transfer_event(stage, message, progress, state, extra);
  if (current_request_id && !json::is_falsy(*current_request_id)) event["request_id"] = *current_request_id;
  std::string line = "[PARTIAL] " + json::dumps(event);
  std::lock_guard<std::mutex> lock(output_lock());
  console::print_line(line);
  console::flush();
}

// Scopes must close in reverse order on the thread that opened them, since the destructor puts the
// saved id back into the current thread's slot.
TransferScope::TransferScope(json::Json request_id) : previous_(std::move(current_request_id)) {
  current_request_id = std::move(request_id);
}

TransferScope::~TransferScope() { current_request_id = std::move(previous_); }

std::optional<json::Json> transfer_request_id() { return current_request_id; }

TransferProgress::TransferProgress(std::string stage, std::string label, Clock& clock)
    : stage_(std::move(stage)), label_(std::move(label)), clock_(clock) {
  reset();
}

void TransferProgress::reset() {
  std::lock_guard<std::mutex> lock(lock_);
  initial_.reset();
  started_ = 0;
  last_report_.reset();
}

void TransferProgress::operator()(std::uint64_t consumed, std::uint64_t total) {
  std::lock_guard<std::mutex> lock(lock_);
  double now = clock_.monotonic();
  if (!initial_) {
    initial_ = consumed;
    started_ = now;
  }
  // A dropped call leaves last_report_ alone, so the second is counted from the last printed
  // event.
  if (last_report_ && now - *last_report_ < 1.0 && consumed != total) return;
  last_report_ = now;
  double elapsed = now - started_;

  // Bytes present at the first call do not count towards speed. The comparison keeps the unsigned
  // subtraction from wrapping when the count goes back.
  double moved = consumed > *initial_ ? static_cast<double>(consumed - *initial_) : 0.0;
  double speed = elapsed > 0 ? moved / elapsed : 0.0;
  std::optional<double> eta;
  if (speed != 0) {
    double left = total > consumed ? static_cast<double>(total - consumed) : 0.0;
    eta = left / speed;
  }

  std::string message = label_;
  message += " ";
  message += num::fixed(static_cast<double>(consumed) / kMiB, 1);
  message += " / ";
  message += num::fixed(static_cast<double>(total) / kMiB, 1);
  message += " MB";
  if (speed != 0) {
    message += " \u00b7 ";
    message += num::fixed(speed / kMiB, 2);
    message += " MB/s";
  }
  if (eta && consumed < total) {
    message += " \u00b7 预计剩余 ";
    message += std::to_string(std::max<std::int64_t>(
        1, static_cast<std::int64_t>(num::round_half_even(*eta))));
    message += " 秒";
  }

  // Stays at 99 even when all bytes have arrived, so an event from this class never shows 100.
  double progress = total != 0
                        ? std::min(99.0, 100.0 * static_cast<double>(consumed) /
                                             static_cast<double>(total))
                        : 0.0;

  ExtraFields extra;
  extra.emplace_back("bytes_done", consumed);
  extra.emplace_back("bytes_total", total);
  extra.emplace_back("bytes_per_second", nearest_integer(speed));
  extra.emplace_back("eta_seconds", eta ? nearest_integer(*eta) : json::Json(nullptr));
  report(stage_, message, progress, "transferring", extra);
}

}  // namespace qvn::runtime
