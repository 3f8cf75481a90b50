// Records everything printed through the console sink while it lives, one
// entry per message, so tests can check both the bytes and how a print was
// split into messages.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/json.h"

namespace qvn::testing {

class ConsoleCapture : public console::Sink {
 public:
  struct Message {
    console::Stream stream;
    std::string text;
    std::size_t unit;  // messages handed over in one write share a unit
  };

  ConsoleCapture();  // installs itself
  ~ConsoleCapture() override;  // restores the direct console
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  void write(console::Stream stream, std::span<const std::string_view> messages) override;
  void flush(console::Stream stream) override;

  std::vector<Message> messages() const;
  std::vector<std::string> texts(console::Stream stream = console::Stream::Out) const;
  std::string out() const;
  std::string err() const;
  std::size_t flushes() const;
  void clear();
  // The JSON of every "[PARTIAL] " line printed on standard output, in order.
  std::vector<json::Json> partial_events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::size_t units_ = 0;
  std::size_t flushes_ = 0;
};

}  // namespace qvn::testing
