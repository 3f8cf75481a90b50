// The log tee on standard output and standard error. Normal mode: every
// message goes to the console at once, and every non-blank one, prefixed
// with the bracketed local time, to the log file (plain "backend.log" in a
// development build, one encrypted line per message in "backend.dat" in the
// packaged build). Standard-input mode: protocol lines only, no log file.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/console.h"
#include "runtime/crypt_logger.h"

namespace qvn::cli {

// "%Y-%m-%d %H:%M:%S" in local time.
std::string local_timestamp(double wall_seconds);
std::string local_timestamp(Clock& clock = system_clock());

// An append-only log file: one O_APPEND, close-on-exec descriptor that both
// tees share, one write(2) per line, so lines of both streams never mix.
// Created 0600: the plain log of a development build is the user's alone.
class LogFile {
 public:
  // Throws std::system_error naming the path when it cannot be opened.
  static std::shared_ptr<LogFile> open(const std::filesystem::path& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // A failure names the file ("log file <path>: No space left on device").
  void append(std::string_view line);

 private:
  LogFile(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  int fd_;
  std::string what_;
};

class DualWriter {
 public:
  // file is null in protocol-only mode, and in the packaged build when no
  // log key is set (console only). A packaged tee needs key to log.
  DualWriter(int console_fd, bool is_prod, bool protocol_only, std::shared_ptr<LogFile> file,
             std::optional<runtime::LogKey> key, Clock& clock = system_clock());

  void write(std::string_view message);
  // The messages in order, with nothing of another thread between them.
  void write(std::span<const std::string_view> messages);
  void flush();

  bool protocol_only() const { return protocol_only_; }

 private:
  std::optional<std::string> log_line(std::string_view message) const;
  void pass_protocol(std::string_view message);

  int console_fd_;
  bool is_prod_;
  bool protocol_only_;
  bool continue_protocol_line_ = false;
  std::shared_ptr<LogFile> file_;
  std::optional<runtime::LogKey> key_;
  Clock& clock_;
  std::mutex mutex_;  // leaf lock: held only around the writes
};

// The console sink made of the two tees. One lock over both streams, since
// they often share one terminal or pipe: a line of one stream never falls
// between the text and the line end of the other's.
class LogTee : public console::Sink {
 public:
  LogTee(std::unique_ptr<DualWriter> out, std::unique_ptr<DualWriter> err)
      : out_(std::move(out)), err_(std::move(err)) {}
  void write(console::Stream stream, std::span<const std::string_view> messages) override;
  void flush(console::Stream stream) override;
  DualWriter& writer(console::Stream stream) {
    return stream == console::Stream::Out ? *out_ : *err_;
  }

 private:
  std::unique_ptr<DualWriter> out_;
  std::unique_ptr<DualWriter> err_;
  std::mutex mutex_;  // leaf lock, taken before a writer's own
};

struct LogTeeOptions {
  bool is_prod = false;
  bool protocol_only = false;  // "--local_provider_stdin" among the arguments
  std::filesystem::path log_file_prod;  // the log folder / "backend.dat"
  std::filesystem::path log_file_dev;   // the log folder / "backend.log"
  runtime::LogKeyLookup key;            // the packaged build's log key
  int out_fd = 1;
  int err_fd = 2;
  Clock* clock = nullptr;  // null: the system clock
};

// Builds both tees and makes them the console sink for the rest of the
// process. Throws when the log file cannot be opened.
std::unique_ptr<LogTee> make_log_tee(const LogTeeOptions& options);
LogTee& install_log_tee(const LogTeeOptions& options);

}  // namespace qvn::cli
