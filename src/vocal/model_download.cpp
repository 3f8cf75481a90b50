/*
 * Fetches a model file over HTTP, resumes it after a broken connection and moves it into place
 * once size and digest match. download_model() works under a file lock: it measures the partial
 * file, asks ModelOpener for the rest, lets check_head() judge the reply before PartialFile opens,
 * then hashes the result and renames it. The exception type decides what follows a failure:
 * VerificationError deletes the partial file, while transport errors, short bodies and some
 * statuses lead to another attempt.
 */
#include "vocal/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include "base/numbers.h"
#include "runtime/file_transfer.h"
#include "runtime/transfer_progress.h"

namespace qvn::vocal {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 4;
constexpr double kRequestTimeout = 30.0;
constexpr const char* kStage = "model_download";

// A reply or a finished file that does not match the pin: the partial file
// cannot be trusted and goes.
struct VerificationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The body ended before the announced size: resumable like a dropped link.
struct IncompleteRead : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Other error statuses, 404 for example, end the download at the first reply, with the partial
// file kept.
bool retried_status(long code) {
  return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

bool redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The partial file being written by one attempt.
class PartialFile {
 public:
  PartialFile(const fs::path& path, bool append) : path_(path) {
    // Appending keeps the bytes of earlier attempts; O_TRUNC drops them when the body starts again
    // from byte 0.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) throw_errno("open " + path.string());
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("write " + path_.string());
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Forced to disk once, after the last block.
  void finish() {
    if (::fsync(fd_) != 0) throw_errno("fsync " + path_.string());
    int rc = ::close(fd_);
    // Cleared before the result is checked, so the destructor does not close the descriptor again
    // when the throw below unwinds. After a failed fsync it is still set, and the destructor
    // closes it.
    fd_ = -1;
    if (rc != 0) throw_errno("close " + path_.string());
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The head checks, in order: status (and range), encoding, length. Returns
// the offset the body continues from.
std::uint64_t check_head(const http::Response& head, std::uint64_t offset, std::uint64_t expected_size) {
  if (head.status == 200) {
    // A 200 carries the whole body even when a range was asked for, so the bytes already on disk
    // must be overwritten, not extended.
    offset = 0;
  } else if (head.status == 206) {
    const std::optional<ContentRange> range = parse_content_range(head.header("Content-Range").value_or(""));
    // With 100 of 200 bytes on disk, only 100-199/200 passes. The caller asks only while offset is
    // below expected_size, so the subtraction cannot wrap.
    const bool ok = range && range->first == offset && range->last == expected_size - 1 && range->total == expected_size;
    if (!ok) throw VerificationError("模型下载范围无效");
  } else {
    throw VerificationError("模型下载响应无效");
  }
  if (head.header("Content-Encoding").value_or("identity") != "identity") {
    throw VerificationError("模型下载编码无效");
  }
  // The header may be absent, as in chunked replies; the byte count in download_model() then
  // catches a body of the wrong length.
  if (auto length = head.header("Content-Length")) {
    std::optional<std::int64_t> n = num::parse_int(*length);
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) != expected_size - offset) {
      throw VerificationError("模型下载大小与内置清单不一致");
    }
  }
  return offset;
}

}  // namespace

// The lambda eats value from the left, so its three calls must follow the order of the header.
// Only the form is checked here; whether the range answers the request is for check_head() to
// decide.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  // One run of ASCII digits, then the separator that follows it (none after
  // the last). Leading zeros are fine; a value past 64 bits is no size a
  // download asks for: it fails rather than overflowing.
  auto number = [&value](char separator) -> std::optional<std::uint64_t> {
    std::size_t digits = 0;
    std::uint64_t n = 0;
    bool overflow = false;
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
      const auto d = static_cast<std::uint64_t>(value[digits] - '0');
      // Tested before multiplying: with n at 1844674407370955161 a digit 5 still fits and gives
      // UINT64_MAX, while a 6 does not. Once set, the flag stays set and the remaining digits are
      // only skipped.
      overflow = overflow || n > (UINT64_MAX - d) / 10;
      if (!overflow) n = n * 10 + d;
    }
    if (digits == 0 || overflow) return std::nullopt;
    value.remove_prefix(digits);
    if (separator) {
      if (value.empty() || value.front() != separator) return std::nullopt;
      value.remove_prefix(1);
    } else if (!value.empty()) {
      return std::nullopt;
    }
    return n;
  };
  ContentRange r;
  auto first = number('-');
  if (!first) return std::nullopt;
  auto last = number('/');
  if (!last) return std::nullopt;
  auto total = number('\0');
  if (!total) return std::nullopt;
  r.first = *first;
  r.last = *last;
  r.total = *total;
  return r;
}

ModelOpener::ModelOpener(http::SessionOptions options) : session_(std::move(options)) {}

void ModelOpener::open(const std::string& url, const http::Headers& headers, double timeout_seconds,
                       const std::function<void(const http::Response&)>& on_head,
                       const std::function<void(std::string_view)>& on_body) {
  http::Request request;
  request.url = url;
  request.headers = headers;
  request.timeouts = http::Timeouts{timeout_seconds, timeout_seconds};
  bool saw_head = false;
  // Throwing here keeps the body of an unwanted reply from reaching on_body. A refused redirect is
  // a plain std::runtime_error, which no handler in download_model() catches, so its message
  // reaches the caller and the partial file stays.
  request.on_head = [&](const http::Response& head) {
    saw_head = true;
    if (head.status >= 200 && head.status < 300) {
      on_head(head);
      return;
    }
    if (redirect_status(head.status) && (head.header("Location") || head.header("URI"))) {
      throw std::runtime_error(REDIRECT_REFUSED_MESSAGE);
    }
    throw HttpStatusError(head.status, "HTTP Error " + std::to_string(head.status));
  };
  request.sink = [&](std::string_view chunk) {
    on_body(chunk);
    return true;
  };
  session_.send(request);
  // download_model() opens its file in on_head and would have none to finish; as an HttpError this
  // case is retried instead.
  if (!saw_head) throw http::HttpError(http::ErrorKind::Other, "no reply head from " + url);
}

// The digest in the name ties the bytes to one pin: after a change of digest the download starts a
// new partial file instead of extending bytes of another artifact.
fs::path partial_download_path(const fs::path& target, std::string_view expected_hash) {
  return fs::path(target.string() + "." + std::string(expected_hash.substr(0, 16)) + ".downloading");
}

fs::path model_lock_path(const fs::path& target) { return fs::path(target.string() + ".lock"); }

fs::path download_model(const std::string& url, const fs::path& target, std::uint64_t expected_size,
                        const std::string& expected_hash, ModelOpener& opener, Clock& clock) {
  const fs::path partial = partial_download_path(target, expected_hash);
  // Taken before the target is examined, so a process that waited for another's download finds the
  // finished file and returns without a request.
  runtime::FileLock lock(model_lock_path(target), 60.0, clock);

  if (fs::is_regular_file(target) && fs::file_size(target) == expected_size &&
      runtime::sha256_file(target) == expected_hash) {
    return target;
  }

  runtime::TransferProgress progress(kStage, "下载人声分离模型", clock);
  for (int attempt = 0;; ++attempt) {
    // Measured again on every attempt, so bytes written before a dropped connection count. A
    // partial of exactly expected_size skips the request and goes straight to the hash.
    std::uint64_t offset = fs::exists(partial) ? fs::file_size(partial) : 0;
    if (offset > expected_size) {
      fs::remove(partial);
      offset = 0;
    }
    try {
      if (offset < expected_size) {
        http::Headers headers = {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "identity"}};
        if (offset > 0) headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
        std::optional<PartialFile> file;
        std::uint64_t count = 0;
        opener.open(
            url, headers, kRequestTimeout,
            [&](const http::Response& head) {
              // offset may fall to 0 here, and both the open mode and count follow it, so the head
              // must be checked first.
              offset = check_head(head, offset, expected_size);
              progress.reset();
              progress(offset, expected_size);
              file.emplace(partial, offset > 0);
              count = offset;
            },
            [&](std::string_view block) {
              // Tested before the write, so this attempt cannot grow the partial file past the
              // pinned size.
              if (count + block.size() > expected_size) throw VerificationError("模型下载超过内置大小限制");
              count += block.size();
              file->write(block);
              progress(count, expected_size);
            });
        // Runs before the count is judged, so a short body is already on disk for the next attempt
        // to extend.
        file->finish();
        if (count != expected_size) throw IncompleteRead("IncompleteRead(0 bytes read)");
      }
      if (runtime::sha256_file(partial) != expected_hash) throw VerificationError("模型 SHA-256 校验失败");
      // The partial file lies in the target's folder, so the rename replaces an old target in one
      // step and readers see either the old file or the complete new one.
      fs::rename(partial, target);
      runtime::sync_folder_of(target);
      runtime::report(kStage, "人声分离模型下载并校验完成", 100.0, "completed");
      return target;
    } catch (const VerificationError&) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      throw std::runtime_error(MODEL_DOWNLOAD_INVALID_MESSAGE);
    } catch (const HttpStatusError& e) {
      if (!retried_status(e.code) || attempt == kAttempts - 1) throw std::runtime_error(MODEL_DOWNLOAD_PAUSED_MESSAGE);
    } catch (const http::HttpError&) {
      if (attempt == kAttempts - 1) throw std::runtime_error(MODEL_DOWNLOAD_PAUSED_MESSAGE);
    } catch (const IncompleteRead&) {
      if (attempt == kAttempts - 1) throw std::runtime_error(MODEL_DOWNLOAD_PAUSED_MESSAGE);
    } catch (const std::system_error&) {
      // Local file errors such as a failed write or rename are not retried, and the partial file
      // is left in place.
      throw std::runtime_error(MODEL_DOWNLOAD_INVALID_MESSAGE);
    }
    // Reached after attempts 0, 1 and 2, which wait 1, 2 and 4 s. A failure of attempt 3 has
    // already thrown in its handler, hence the 3 in the message.
    runtime::report(kStage, "模型下载连接中断，正在继续下载（" + std::to_string(attempt + 1) + "/3）", std::nullopt,
                    "retrying");
    clock.sleep(std::ldexp(1.0, attempt));
  }
}

}  // namespace qvn::vocal
