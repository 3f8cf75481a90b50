/*
 * Wraps the private audio upload for the recognition routes and remembers which uploads still need
 * a delete. An upload with purpose "deepgram" leaves its bucket client in a process-wide table
 * under its object key, and the cleanup call takes it out again and deletes the object with it. A
 * mutex guards the table, so uploads and cleanups may run on different threads.
 */
#include "asr/private_asr_upload.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/usage_metadata.h"
#include "runtime/cloud_manager.h"

namespace qvn::asr {

namespace {

// Uploads of the Deepgram route waiting for their delete, by object key.
struct Pending {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<oss::Bucket>> buckets;
};

Pending& pending() {
  static Pending table;
  return table;
}

}  // namespace

std::string asr_auth_server() {
  json::Json value = runtime::cloud_manager().get_config("QVN_AUTH_SERVER", runtime::CLOUD_API_BASE_URL);
  // A configured value that is not a string falls back to the default base URL.
  std::string url = value.is_string() ? value.get<std::string>() : runtime::CLOUD_API_BASE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

json::Json usage_request_payload(const json::Json& options, std::string_view stage) {
  return usage::build(options, stage, false);
}

std::string upload_to_private_asr_oss(const std::string& local_path, const std::string& auth_token,
                                      const std::string& purpose, const PrivateUploadOptions& options) {
  PrivateUploadResult result = upload_private_audio(local_path, auth_token, asr_auth_server(), purpose, options);
  if (purpose == "deepgram") {
    std::lock_guard lock(pending().mutex);
    pending().buckets[result.object_key] = result.bucket;
  }
  return result.object_key;
}

void cleanup_private_asr_upload(const std::optional<std::string>& object_key) {
  std::string key = object_key.value_or("");
  std::shared_ptr<oss::Bucket> bucket;
  {
    std::lock_guard lock(pending().mutex);
    auto it = pending().buckets.find(key);
    if (it == pending().buckets.end()) return;
    // The client leaves the table before the request goes out, so a second call finds nothing and
    // the network delete runs outside the lock.
    bucket = std::move(it->second);
    pending().buckets.erase(it);
  }
  try {
    bucket->delete_object(key);
  } catch (...) {
    // The object stays; recognition has its result either way.
  }
}

bool private_asr_upload_pending(const std::string& object_key) {
  std::lock_guard lock(pending().mutex);
  return pending().buckets.count(object_key) > 0;
}

}  // namespace qvn::asr
