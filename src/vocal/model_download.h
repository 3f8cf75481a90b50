// The resumable, verified download of a pinned model artifact: Range
// resumption of a partial file kept beside the target (within a call and
// across runs), every reply checked before a byte is written, size and
// SHA-256 verified before the atomic rename, all under the target's
// cross-process lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http.h"

namespace qvn::vocal {

inline constexpr const char* MODEL_DOWNLOAD_PAUSED_MESSAGE =
    "MODEL_DOWNLOAD_PAUSED: 模型下载未完成，已保留下载进度，请稍后重试";
inline constexpr const char* MODEL_DOWNLOAD_INVALID_MESSAGE =
    "MODEL_DOWNLOAD_INVALID: 模型下载校验或写入失败，请稍后重试";
inline constexpr const char* REDIRECT_REFUSED_MESSAGE = "模型下载拒绝重定向";

// An error status of the server (not 2xx, and no redirect the opener refused).
struct HttpStatusError : std::runtime_error {
  HttpStatusError(long code, const std::string& message) : std::runtime_error(message), code(code) {}
  long code;
};

// The HTTP side of a model download. Every redirect reply (301, 302, 303,
// 307, 308 naming a location) ends the request with REDIRECT_REFUSED_MESSAGE;
// any other status outside 2xx throws HttpStatusError; transport failures
// throw http::HttpError.
class ModelOpener {
 public:
  explicit ModelOpener(http::SessionOptions options);

  // One GET: on_head sees the status and headers of a 2xx reply before any of
  // its body, which then goes to on_body. What either throws ends the request
  // and reaches the caller unchanged.
  void open(const std::string& url, const http::Headers& headers, double timeout_seconds,
            const std::function<void(const http::Response&)>& on_head,
            const std::function<void(std::string_view)>& on_body);

 private:
  http::Session session_;
};

// Places the artifact at target: returns target once it holds exactly
// expected_size bytes with the digest expected_hash (lower-case hex). Four
// attempts with waits of 1, 2 and 4 s; failures throw
// MODEL_DOWNLOAD_PAUSED_MESSAGE (partial file kept), MODEL_DOWNLOAD_INVALID_
// MESSAGE, TRANSFER_IN_USE, or what the opener's own checks raise.
std::filesystem::path download_model(const std::string& url, const std::filesystem::path& target,
                                     std::uint64_t expected_size, const std::string& expected_hash,
                                     ModelOpener& opener, Clock& clock = system_clock());

// The three numbers of a "Content-Range" value "bytes FIRST-LAST/TOTAL"
// (ASCII digits, nothing before or after). nullopt for any other form, and
// for a number written with more than 19 digits, leading zeros included,
// which no artifact size needs. Reads at most 19 digits of each number.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// target + "." + first 16 characters of the digest + ".downloading"
std::filesystem::path partial_download_path(const std::filesystem::path& target, std::string_view expected_hash);
// target + ".lock"
std::filesystem::path model_lock_path(const std::filesystem::path& target);

}  // namespace qvn::vocal
