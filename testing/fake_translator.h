// A fake Microsoft Translator (version 3.0 translate with sentence
// lengths) on loopback, on both routes: the vendor proxy path with a
// bearer token and the direct "/translate" with a subscription key (and an
// optional region). Lines are translated one by one by a transform; queued
// answers (failures, wrong shapes, a merged line) come first.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http.h"

namespace qvn::testing {

class FakeTranslatorService {
 public:
  static constexpr std::string_view kProxyPath = "/auth/proxy/translator";
  static constexpr std::string_view kDirectPath = "/translate";

  struct Options {
    std::string token = "user-token";
    std::string key = "ms-key";
    std::optional<std::string> region;  // required when set
  };
  using Transform = std::function<std::string(const std::string& line, const std::string& to)>;

  FakeTranslatorService();
  explicit FakeTranslatorService(Options options);
  FakeTranslatorService(const FakeTranslatorService&) = delete;
  FakeTranslatorService& operator=(const FakeTranslatorService&) = delete;

  std::string proxy_url() const { return server_.url(kProxyPath); }
  // The endpoint base ("/translate" is appended by the client).
  std::string endpoint() const { return server_.url(""); }
  std::string base_url() const { return server_.url(""); }

  // Default: "<to>:" + line.
  void set_transform(Transform transform);
  // The next accepted request gets this reply instead of a translation.
  void enqueue(Reply reply);
  // The next accepted request's translation joins its first two lines
  // with a blank (one line fewer), with sentence lengths that still
  // describe one sentence per source line.
  void enqueue_merged_lines();
  // The next accepted request is translated as usual (to script later ones).
  void enqueue_translation();

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

 private:
  struct Scripted {
    std::optional<Reply> reply;  // none: a translation
    bool merge = false;
  };
  Reply handle(const RecordedRequest& request, bool proxy);

  Options options_;
  mutable std::mutex mutex_;
  Transform transform_;
  std::deque<Scripted> queue_;
  FakeHttpServer server_;
};

}  // namespace qvn::testing
