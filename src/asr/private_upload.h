// The resumable private upload of one recognition input: up to MAX_ATTEMPTS
// attempts with back-off and credential renewal inside one call, and a
// per-user session file (request id and file fingerprint, never a
// credential) so a later run continues the same multipart upload.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asr/oss_client.h"
#include "asr/upload_credentials.h"
#include "base/clock.h"

namespace qvn::asr {

// "user:<digits>" from the numeric "id" of the token's payload, else
// "token:" + the SHA-256 of the token.
std::string account_scope(std::string_view token);

// <home>/.oss_resume_private/v2 (not created).
std::filesystem::path upload_cache_root();

// Aborts the multipart upload the store records for this bucket, key and
// file, and drops the record; never deletes an object.
void abort_checkpoint(oss::Bucket& bucket, const oss::ResumableStore& store, const std::string& path,
                      const std::string& key);

struct PrivateUploadResult {
  std::string object_key;
  std::shared_ptr<oss::Bucket> bucket;  // signs with the session's refreshing credentials
};

// Seams for tests; the defaults are what the product uses.
struct PrivateUploadOptions {
  Clock* clock = &system_clock();  // back-off sleeps, renewal timing, session age
  std::optional<std::filesystem::path> cache_root;  // default: upload_cache_root()
  std::function<double()> jitter;                   // default: uniform in [0, 0.25)
  std::string ca_file;                              // default: the environment's bundle, else the system store
  double lock_timeout = 60;
  double storage_connect_timeout = 60;
  double storage_read_timeout = 60;
  http::Timeouts grant_timeouts{15, 30};
};

// Uploads the file at path and returns its object key with the bucket
// client of the successful attempt. Fails with an UploadError, with
// TRANSFER_IN_USE when another process holds the file's namespace, or with
// the operating-system error of the steps before the lock.
PrivateUploadResult upload_private_audio(const std::string& path, const std::string& token,
                                         const std::string& server_url, const std::string& purpose = "deepgram",
                                         const PrivateUploadOptions& options = {});

}  // namespace qvn::asr
