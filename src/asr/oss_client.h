// A small client for the object-storage service that holds the private
// recognition uploads: V1 header signatures with temporary credentials, the
// object and multipart operations the upload needs, a resume store and a
// resumable, multi-threaded upload of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace qvn::asr::oss {

struct Credentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;  // empty: permanent keys, no token header
};

// Asked for credentials whenever a request is signed, from any thread.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual std::shared_ptr<const Credentials> get_credentials() = 0;
};

// --- V1 signing ------------------------------------------------------------

// The x-oss-* headers: lower-cased names, sorted, "name:value\n" each.
std::string canonical_oss_headers(const http::Headers& headers);
// "/bucket/key" plus the signed sub-resources of query, sorted by name and
// joined by "&" ("name" alone when the value is empty).
std::string canonical_resource(std::string_view bucket, std::string_view key, const http::Query& query);
std::string string_to_sign(std::string_view verb, const http::Headers& headers, std::string_view bucket,
                           std::string_view key, const http::Query& query);
// base64(HMAC-SHA1(secret, string_to_sign)).
std::string sign_v1(std::string_view secret, std::string_view string_to_sign);

// --- errors ----------------------------------------------------------------

// A failed storage request. status is the HTTP status, or TRANSPORT_STATUS
// when the exchange itself failed (then transport says how); code and
// details come from the service's <Error> document. The text never holds a
// credential or a signature.
class OssError : public std::runtime_error {
 public:
  static constexpr long TRANSPORT_STATUS = -2;
  OssError(long status, std::string code, std::map<std::string, std::string> details, std::string request_id,
           std::string message, std::optional<http::ErrorKind> transport = std::nullopt);

  long status;
  std::string code;
  std::map<std::string, std::string> details;  // the <Error> children, "Code" included
  std::string request_id;
  std::optional<http::ErrorKind> transport;
};

// --- the bucket client -------------------------------------------------------

struct PartInfo {
  int number = 0;
  std::string etag;
  std::uint64_t size = 0;
};

struct BucketOptions {
  double connect_timeout = 60;
  double read_timeout = 60;
  std::string ca_file;  // empty: the environment's bundle, else the system store
};

class Bucket {
 public:
  // endpoint: "https://host[:port]". A host that is an IP literal gets path-
  // style addresses (https://host/bucket/key), any other one virtual-hosted
  // addresses (https://bucket.host/key).
  Bucket(std::shared_ptr<CredentialsProvider> auth, std::string endpoint, std::string bucket_name,
         BucketOptions options = {});
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  const std::string& bucket_name() const { return bucket_; }
  // The address of an object (key percent-encoded, "/" kept).
  std::string object_url(std::string_view key) const;

  void put_object(const std::string& key, std::string data, const http::Headers& headers = {});
  std::string init_multipart_upload(const std::string& key, const http::Headers& headers = {});
  std::string upload_part(const std::string& key, const std::string& upload_id, int part_number,
                          std::string data);  // returns the ETag
  std::vector<PartInfo> list_parts(const std::string& key, const std::string& upload_id);  // every page
  void complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                 const std::vector<PartInfo>& parts);  // parts in order
  void abort_multipart_upload(const std::string& key, const std::string& upload_id);
  void delete_object(const std::string& key);

  // One signed request; a non-2xx answer throws OssError. Thread-safe.
  http::Response request(const std::string& method, const std::string& key, http::Query signed_query,
                         http::Query query = {}, http::Headers headers = {},
                         std::optional<std::string> body = std::nullopt);

 private:
  std::unique_ptr<http::Session> take_session();
  void give_back(std::unique_ptr<http::Session> session);

  std::shared_ptr<CredentialsProvider> auth_;
  std::string scheme_host_;  // "https://host[:port]"
  std::string bucket_;
  bool path_style_ = false;
  BucketOptions options_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<http::Session>> pool_;  // idle sessions, one per concurrent request
};

// --- resume records ----------------------------------------------------------

// Resume records of multipart uploads: one small JSON file (0600) per
// bucket, key and local file under root (0700). A record that cannot be
// read as a JSON object is dropped.
class ResumableStore {
 public:
  explicit ResumableStore(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  std::string make_store_key(std::string_view bucket, std::string_view key, std::string_view abs_path) const;
  std::optional<json::Json> get(const std::string& store_key) const;
  void put(const std::string& store_key, const json::Json& record) const;
  void remove(const std::string& store_key) const;  // no record: nothing happens

 private:
  std::filesystem::path path_of(const std::string& store_key) const;
  std::filesystem::path root_;
};

// --- resumable upload ----------------------------------------------------------

struct ResumableOptions {
  ResumableStore* store = nullptr;  // required for multipart uploads
  std::uint64_t multipart_threshold = 5 * 1024 * 1024;  // smaller files: one PutObject
  std::uint64_t part_size = 1024 * 1024;                // grown when a file needs more than MAX_PARTS
  int num_threads = 3;
  http::Headers headers;  // sent with PutObject or InitiateMultipartUpload
  std::function<void(std::uint64_t consumed, std::uint64_t total)> progress;
};

inline constexpr std::uint64_t MAX_PARTS = 10000;

// The part size for a file: the preferred one, doubled until the file fits
// in MAX_PARTS parts.
std::uint64_t determine_part_size(std::uint64_t file_size, std::uint64_t preferred);

// Uploads the file at abs_path to key. A multipart upload is recorded in the
// store (upload id, size, modification time, part size) and continued when
// called again for the unchanged file: the parts already there come from
// ListParts, so only missing parts are sent. The record is dropped when it
// is malformed, when the file changed, or when the upload no longer exists,
// and removed once the upload completes. The first failing part stops the
// worker threads; that error is rethrown as it was raised.
void resumable_upload(Bucket& bucket, const std::string& key, const std::string& abs_path,
                      const ResumableOptions& options);

}  // namespace qvn::asr::oss
