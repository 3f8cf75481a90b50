// The one console sink of the process. Everything the backend prints goes
// through here, so a line's text and its line end reach the sink together
// and threads never interleave half lines. Until start-up installs the log
// tee, messages go straight to descriptors 1 and 2.
#pragma once

#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace qvn::console {

enum class Stream { Out, Err };

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the messages in order as one unit: nothing else printed on the
  // same stream comes between them. Failures are thrown to the printer.
  virtual void write(Stream stream, std::span<const std::string_view> messages) = 0;
  virtual void flush(Stream stream) = 0;
};

// Writes each message whole to a descriptor (retrying short writes).
class FdSink : public Sink {
 public:
  FdSink(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd) {}
  void write(Stream stream, std::span<const std::string_view> messages) override;
  void flush(Stream) override {}

 private:
  int out_fd_;
  int err_fd_;
  std::mutex mutex_;
};

// Writes all of data to fd; throws std::system_error on failure, its text
// what + ": " + the reason. A non-blocking descriptor (the shell may hand
// one over) is waited on until it takes more, so a message is never cut.
void write_all(int fd, std::string_view data, const std::string& what = "console write");

// Reads up to size bytes from fd into buf: what is there, 0 at its end.
// Throws std::system_error, its text what + ": " + the reason. A
// non-blocking descriptor is waited on until it has input, as a blocking
// one would be.
std::size_t read_some(int fd, char* buf, std::size_t size, const std::string& what);

// Installs the sink that every print goes to; nullptr restores the direct
// descriptors. Meant for start-up (and tests), before other threads print.
// The sink must outlive its installation.
void install(Sink* sink);
Sink& current();

// One message.
void print(std::string_view message, Stream stream = Stream::Out);
// A printed line: the text, then "\n" as a message of its own.
void print_line(std::string_view text, Stream stream = Stream::Out);
// Several messages as one unit, in order.
void print_messages(std::initializer_list<std::string_view> messages,
                    Stream stream = Stream::Out);
void flush(Stream stream = Stream::Out);
// print_line, then flush: a line the reader must see at once.
void print_line_flushed(std::string_view text, Stream stream = Stream::Out);

}  // namespace qvn::console
