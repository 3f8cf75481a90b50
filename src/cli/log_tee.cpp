/*
 * Copies console output into a log file while it is being printed. LogTee picks the writer for the
 * stream; that DualWriter either lets only protocol lines through, or writes the message to the
 * console and a stamped, possibly encrypted copy to the LogFile both writers share. make_log_tee
 * decides whether a file is opened at all, and install_log_tee makes the pair the process-wide
 * sink.
 */
#include "cli/log_tee.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace qvn::cli {

namespace {

constexpr std::string_view kProtocolPrefixes[] = {"[PARTIAL] ", "[PROGRESS] ", "__JSON_START__"};

bool is_protocol_start(std::string_view message) {
  // Only line ends are skipped, so "\n__JSON_START__" counts as a start while " [PARTIAL] x" with
  // a leading space does not.
  std::size_t i = message.find_first_not_of("\r\n");
  std::string_view stripped = i == std::string_view::npos ? std::string_view{} : message.substr(i);
  for (std::string_view prefix : kProtocolPrefixes) {
    if (stripped.starts_with(prefix)) return true;
  }
  return false;
}

bool is_blank(std::string_view message) {
  // Fast path for the lone line ends that every printed line carries.
  if (message.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  // ASCII text is decided here, with \x1c to \x1f counted as blank; only a message holding bytes
  // from 0x80 up goes on to text::strip.
  bool ascii = true;
  for (unsigned char c : message) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return message.find_first_not_of(" \t\n\r\v\f\x1c\x1d\x1e\x1f") == std::string_view::npos;
  return text::strip(message).empty();
}

void init_timezone() {
  // localtime_r need not read TZ by itself, so tzset must run first; the static makes that happen
  // once, even with several threads.
  static const bool done = [] {
    tzset();
    return true;
  }();
  (void)done;
}

}  // namespace

std::string local_timestamp(double wall_seconds) {
  init_timezone();
  // floor keeps times before 1970 right: -0.5 becomes -1, where a plain cast would give 0.
  std::time_t t = static_cast<std::time_t>(std::floor(wall_seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string local_timestamp(Clock& clock) { return local_timestamp(clock.wall()); }

std::shared_ptr<LogFile> LogFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open log file " + paths::text(path));
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<LogFile>(new LogFile(fd, "log file " + paths::text(path)));
}

LogFile::~LogFile() { ::close(fd_); }

void LogFile::append(std::string_view line) { console::write_all(fd_, line, what_); }

DualWriter::DualWriter(int console_fd, bool is_prod, bool protocol_only,
                       std::shared_ptr<LogFile> file, std::optional<runtime::LogKey> key,
                       Clock& clock)
    : console_fd_(console_fd),
      is_prod_(is_prod),
      protocol_only_(protocol_only),
      file_(protocol_only ? nullptr : std::move(file)),
      key_(std::move(key)),
      clock_(clock) {
  // log_line dereferences key_ whenever file_ is set in a packaged build, so a missing key has to
  // drop the file here.
  if (is_prod_ && !key_) file_.reset();
}

std::optional<std::string> DualWriter::log_line(std::string_view message) const {
  if (!file_ || message.empty() || is_blank(message)) return std::nullopt;
  std::string formatted = "[" + local_timestamp(clock_) + "] ";
  formatted.append(message);
  if (is_prod_) {
    // The line end is added after encryption, so a newline in the message itself stays inside the
    // encrypted text.
    std::string line = runtime::encrypt_log(formatted, *key_);
    line.push_back('\n');
    return line;
  }
  if (formatted.back() != '\n') formatted.push_back('\n');
  return formatted;
}

// Call with mutex_ held. A passed message without a line end keeps the line open: after
// "[PROGRESS] 5" the next message passes whatever it says, until one ends in a newline. An empty
// message closes the line too.
void DualWriter::pass_protocol(std::string_view message) {
  bool allowed = is_protocol_start(message) || continue_protocol_line_;
  bool pass = allowed && !message.empty();
  if (pass) console::write_all(console_fd_, message);
  continue_protocol_line_ = pass && message.back() != '\n';
}

void DualWriter::write(std::string_view message) {
  write(std::span<const std::string_view>(&message, 1));
}

void DualWriter::write(std::span<const std::string_view> messages) {
  if (protocol_only_) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::string_view m : messages) pass_protocol(m);
    return;
  }
  // Lines are stamped and encrypted before the lock is taken.
  std::vector<std::optional<std::string>> lines;
  // lines runs parallel to messages; an empty slot means console only.
  lines.reserve(messages.size());
  for (std::string_view m : messages) lines.push_back(log_line(m));

  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].empty()) console::write_all(console_fd_, messages[i]);
    if (lines[i]) file_->append(*lines[i]);
  }
}

void DualWriter::flush() {
  // Console and log are written with write(2): nothing is buffered here.
}

void LogTee::write(console::Stream stream, std::span<const std::string_view> messages) {
  // Held through the writer's call, so stamping and encrypting are serialised for messages that
  // come this way.
  std::lock_guard<std::mutex> lock(mutex_);
  writer(stream).write(messages);
}

void LogTee::flush(console::Stream stream) { writer(stream).flush(); }

std::unique_ptr<LogTee> make_log_tee(const LogTeeOptions& options) {
  Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  std::shared_ptr<LogFile> file;
  // Without a usable key a packaged build does not even create the file.
  bool can_log = !options.protocol_only && (!options.is_prod || options.key.key.has_value());
  if (can_log) file = LogFile::open(options.is_prod ? options.log_file_prod : options.log_file_dev);
  auto make = [&](int fd) {
    return std::make_unique<DualWriter>(fd, options.is_prod, options.protocol_only, file,
                                        options.key.key, clock);
  };
  return std::make_unique<LogTee>(make(options.out_fd), make(options.err_fd));
}

LogTee& install_log_tee(const LogTeeOptions& options) {
  // Lives until the process ends: the exit path skips destructors, and
  // prints may come from anywhere up to then.
  LogTee* tee = make_log_tee(options).release();
  console::install(tee);
  // A key that is present but did not parse earns a warning; an absent one stays silent. The tee
  // is already installed, so the warning passes through it.
  if (options.is_prod && options.key.present && !options.key.key) {
    console::print_line(std::string("Warning: ") + runtime::LOG_KEY_ENV +
                            " is not 32 characters of A-Z, 0-9 and _; the log file is not written.",
                        console::Stream::Err);
  }
  return *tee;
}

}  // namespace qvn::cli
