/*
 * Stands in for the console sink and keeps each printed message in memory with its stream and the
 * write it came in. One mutex guards the messages and counters, so threads may print while a test
 * reads. The readers build on each other: texts filters by stream, out and err join those texts,
 * and partial_events parses the joined output.
 */
#include "testing/console_capture.h"

namespace qvn::testing {

ConsoleCapture::ConsoleCapture() { console::install(this); }

// Installs null and not the sink that was there before, so captures should not be nested.
ConsoleCapture::~ConsoleCapture() { console::install(nullptr); }

void ConsoleCapture::write(console::Stream stream, std::span<const std::string_view> messages) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The text is copied because the views belong to the caller. Writing "a" and "b" together and
  // then "c" records units 0, 0 and 1.
  for (std::string_view m : messages) messages_.push_back({stream, std::string(m), units_});
  ++units_;
}

void ConsoleCapture::flush(console::Stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++flushes_;
}

std::vector<ConsoleCapture::Message> ConsoleCapture::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while printing goes on.
  return messages_;
}

std::vector<std::string> ConsoleCapture::texts(console::Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& m : messages_) {
    if (m.stream == stream) out.push_back(m.text);
  }
  return out;
}

std::string ConsoleCapture::out() const {
  std::string s;
  // The lock is taken inside texts. Taking it here as well would lock a non-recursive mutex twice
  // in one thread.
  for (const auto& t : texts(console::Stream::Out)) s += t;
  return s;
}

std::string ConsoleCapture::err() const {
  std::string s;
  for (const auto& t : texts(console::Stream::Err)) s += t;
  return s;
}

std::size_t ConsoleCapture::flushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flushes_;
}

// The unit counter is left running, so units recorded later do not start at 0 again.
void ConsoleCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
  flushes_ = 0;
}

std::vector<json::Json> ConsoleCapture::partial_events() const {
  std::vector<json::Json> events;
  // Lines are cut from the joined output because one line may have been printed in several
  // messages.
  std::string out_text = out();
  std::size_t pos = 0;
  while (pos < out_text.size()) {
    std::size_t eol = out_text.find('\n', pos);
    std::string_view line = std::string_view(out_text).substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    // Skips the 10 characters of the prefix. A last line without a newline is parsed too.
    if (line.starts_with("[PARTIAL] ")) events.push_back(json::parse(line.substr(10)));
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return events;
}

}  // namespace qvn::testing
