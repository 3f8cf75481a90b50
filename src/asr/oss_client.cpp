/*
 * Talks to an OSS object store: signs requests, sends them over pooled HTTP sessions and uploads
 * files in a way that can resume. Each Bucket call that reaches the service goes through
 * request(), which turns a failed send or an error status into OssError. resumable_upload either
 * puts a small file in one request or runs a multipart upload: find the record, list the stored
 * parts, send the rest from several threads, complete, drop the record. The record saved right
 * after initiation is what lets a later run continue under the same upload id.
 */
#include "asr/oss_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/clock.h"
#include "base/console.h"
#include "base/crypto.h"
#include "base/dates.h"
#include "base/text.h"
#include "runtime/file_transfer.h"

namespace qvn::asr::oss {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// Names compare without case and the first match wins. A missing header reads as empty, which
// string_to_sign relies on to keep its blank line.
std::string header_value(const http::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (lower(h.name) == lower(name)) return h.value;
  }
  return "";
}

// Sub-resources that take part in the signature; other query parameters
// (paging markers and the like) do not.
const std::set<std::string, std::less<>>& signed_sub_resources() {
  // A query parameter that the service signs must be listed here, or the computed signature leaves
  // it out and is refused. Matching is case-sensitive: uploadId is signed, part-number-marker is
  // not.
  static const std::set<std::string, std::less<>> names = {
      "acl", "append", "bucketInfo", "cname", "comp", "cors", "delete", "endTime", "img", "lifecycle", "live",
      "location", "logging", "objectMeta", "partNumber", "policy", "position", "qos", "referer", "replication",
      "replicationLocation", "replicationProgress", "response-cache-control", "response-content-disposition",
      "response-content-encoding", "response-content-language", "response-content-type", "response-expires",
      "restore", "security-token", "startTime", "status", "style", "styleName", "symlink", "tagging", "uploadId",
      "uploads", "versionId", "versioning", "versions", "vod", "website", "x-oss-process"};
  return names;
}

// Percent-encoding of an object key in a URL path: unreserved characters
// and "/" stay, everything else (the vendor chooses keys) is escaped. The
// dots of a "." or ".." segment are escaped too: the HTTP client would
// otherwise resolve them and address another key than the one signed.
std::string encode_path(std::string_view s) {
  static constexpr char hexd[] = "0123456789ABCDEF";
  std::string out;
  std::size_t segment_start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '/') segment_start = i + 1;
    // The whole segment around byte i, needed to tell a dot segment from a dot inside a name:
    // "a/../b" becomes "a/%2E%2E/b", while "a.b" is unchanged. In the last segment find returns
    // npos, and substr cuts the oversized count at the end.
    const std::string_view segment = s.substr(segment_start, s.find('/', segment_start) - segment_start);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || c == '/' || (c == '.' && segment != "." && segment != "..");
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 0xF];
    }
  }
  return out;
}

bool is_ip_literal(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// The keys of <Error> children that carry what was signed (the security
// token is among the signed headers) or the signature itself.
bool secret_detail(std::string_view name) {
  return name == "SignatureProvided" || name == "StringToSign" || name == "StringToSignBytes";
}

// Reads errno itself, so it has to be called before anything else can change that value.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// For replies with a success status whose body or headers lack what the caller needs. The code
// stays empty, so such an error never looks like NoSuchUpload to resumable_upload.
OssError bad_reply(const http::Response& response, std::string_view what) {
  return OssError(response.status, "", {}, response.header("x-oss-request-id").value_or(""),
                  fmt::format("Malformed {} reply from the storage service", what));
}

OssError error_from_response(const http::Response& response) {
  std::map<std::string, std::string> details;
  pugi::xml_document doc;
  // A body that is not XML leaves details empty, and the message then carries just the status and,
  // if the header has one, the request id.
  if (doc.load_buffer(response.body.data(), response.body.size())) {
    pugi::xml_node root = doc.child("Error");
    for (pugi::xml_node child : root.children()) {
      // Skipped before they reach the map, so these fields appear neither in details nor in the
      // message built from it.
      if (child.type() != pugi::node_element || secret_detail(child.name())) continue;
      details[child.name()] = child.text().get();
    }
  }
  std::string code = details.count("Code") ? details["Code"] : "";
  // The header wins over the body's RequestId. The fallback argument is evaluated either way, so
  // details has a RequestId entry from here on, possibly empty.
  std::string request_id = response.header("x-oss-request-id").value_or(details["RequestId"]);
  std::string message = fmt::format("Storage service error {}", response.status);
  if (!code.empty()) message += " " + code;
  if (auto it = details.find("Message"); it != details.end() && !it->second.empty()) message += ": " + it->second;
  if (!request_id.empty()) message += fmt::format(" (request id {})", request_id);
  return OssError(response.status, std::move(code), std::move(details), std::move(request_id), std::move(message));
}

struct FileStat {
  std::uint64_t size = 0;
  double mtime = 0;
};

FileStat stat_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno("stat " + path);
  // Seconds and nanoseconds are folded into one double. record_matches compares it for exact
  // equality with the stored one, so another formula would invalidate the existing records.
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9};
}

// Owns one read-only descriptor. If opening fails the constructor throws, so the destructor never
// sees a negative descriptor, and with copying disabled the descriptor is closed once.
class Fd {
 public:
  explicit Fd(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw_errno("open " + path);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // Returns exactly length bytes or throws. pread may deliver less than asked, so the loop goes on
  // from what is done; an interrupted call is repeated, and an end of file before length means
  // that the file became shorter than its earlier stat.
  std::string read_at(std::uint64_t offset, std::uint64_t length) const {
    std::string out(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno("read " + path_);
      if (n == 0) throw std::system_error(EIO, std::generic_category(), "read " + path_ + ": file shrank");
      done += static_cast<std::uint64_t>(n);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

// --- signing -------------------------------------------------------------------

std::string canonical_oss_headers(const http::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> picked;
  for (const auto& h : headers) {
    std::string name = lower(h.name);
    if (name.rfind("x-oss-", 0) == 0) picked.emplace_back(std::move(name), h.value);
  }
  // Sorting by lower-case name gives the canonical order; the stable sort keeps repeated headers
  // in the order they were added.
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : picked) out += name + ":" + value + "\n";
  return out;
}

// Signs the key as it is, not percent-encoded, and names the bucket even when the URL carries it
// in the host. Bucket b, key k, uploadId 7 and partNumber 2 give "/b/k?partNumber=2&uploadId=7"; a
// parameter with an empty value appears as its bare name, as in "?uploads".
std::string canonical_resource(std::string_view bucket, std::string_view key, const http::Query& query) {
  std::string out = "/" + std::string(bucket) + "/" + std::string(key);
  std::vector<std::pair<std::string, std::string>> picked;
  for (const auto& [name, value] : query) {
    if (signed_sub_resources().count(name)) picked.emplace_back(name, value);
  }
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < picked.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += picked[i].first;
    if (!picked[i].second.empty()) out += "=" + picked[i].second;
  }
  return out;
}

std::string string_to_sign(std::string_view verb, const http::Headers& headers, std::string_view bucket,
                           std::string_view key, const http::Query& query) {
  // An absent header still takes up its line. No separator is needed before the resource, because
  // each canonical header already ends in a newline.
  return std::string(verb) + "\n" + header_value(headers, "Content-MD5") + "\n" +
         header_value(headers, "Content-Type") + "\n" + header_value(headers, "Date") + "\n" +
         canonical_oss_headers(headers) + canonical_resource(bucket, key, query);
}

std::string sign_v1(std::string_view secret, std::string_view to_sign) {
  return crypto::base64_encode(crypto::hmac_sha1(secret, to_sign));
}

// --- errors --------------------------------------------------------------------

OssError::OssError(long status, std::string code, std::map<std::string, std::string> details,
                   std::string request_id, std::string message, std::optional<http::ErrorKind> transport)
    : std::runtime_error(std::move(message)),
      status(status),
      code(std::move(code)),
      details(std::move(details)),
      request_id(std::move(request_id)),
      transport(transport) {}

// --- bucket --------------------------------------------------------------------

Bucket::Bucket(std::shared_ptr<CredentialsProvider> auth, std::string endpoint, std::string bucket_name,
               BucketOptions options)
    : auth_(std::move(auth)), bucket_(std::move(bucket_name)), options_(std::move(options)) {
  // The view points into the by-value endpoint parameter, so it is valid until the constructor
  // returns. Without a scheme https is assumed.
  std::string_view rest = endpoint;
  std::string scheme = "https";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The host comes from the vendor: it must be a bare authority, nothing
  // that would move the request elsewhere.
  bool bad_host = rest.empty() || rest.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos ||
                  (scheme != "https" && scheme != "http");
  if (bad_host) throw std::invalid_argument("Invalid storage endpoint");
  std::string_view host = rest;
  // The port is cut off before the address test. A bracketed IPv6 host has colons of its own and
  // is left whole.
  if (host.front() != '[') host = host.substr(0, host.find(':'));
  path_style_ = is_ip_literal(host);
  // The name becomes part of the host or the path, so characters that would change the meaning of
  // the URL are refused.
  bool bad_bucket = bucket_.empty() || !std::all_of(bucket_.begin(), bucket_.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
  if (bad_bucket) throw std::invalid_argument("Invalid bucket name");
  // Bucket b at host h:8080 is addressed as b.h:8080. An IP address cannot take such a prefix, so
  // there object_url puts the bucket first in the path.
  scheme_host_ = scheme + "://" + (path_style_ ? "" : bucket_ + ".") + std::string(rest);
}

Bucket::~Bucket() = default;

std::string Bucket::object_url(std::string_view key) const {
  return scheme_host_ + (path_style_ ? "/" + encode_path(bucket_) : "") + "/" + encode_path(key);
}

// Hands over a session that belongs to the caller alone until give_back. The lock covers just the
// pool, not the creation of a new session, and the pool grows no larger than the highest number of
// requests that ran at once.
std::unique_ptr<http::Session> Bucket::take_session() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      auto s = std::move(pool_.back());
      pool_.pop_back();
      return s;
    }
  }
  http::SessionOptions so;
  so.proxy = http::ProxyMode::FromEnvironment;
  so.timeouts = {options_.connect_timeout, options_.read_timeout};
  so.ca_file = options_.ca_file;
  return std::make_unique<http::Session>(std::move(so));
}

void Bucket::give_back(std::unique_ptr<http::Session> session) {
  std::lock_guard lock(pool_mutex_);
  pool_.push_back(std::move(session));
}

// Parameters in signed_query enter both the signature and the URL, those in query the URL alone.
// Putting a signed sub-resource into query would make the signature disagree with the request.
http::Response Bucket::request(const std::string& method, const std::string& key, http::Query signed_query,
                               http::Query query, http::Headers headers, std::optional<std::string> body) {
  // Credentials are asked for again on each request, so a long upload can go on with renewed ones
  // if the provider supplies them.
  std::shared_ptr<const Credentials> creds = auth_->get_credentials();
  headers.push_back({"Date", dates::format_http_date(system_clock().wall())});
  // The date and the token have to be in headers before string_to_sign runs, as both are part of
  // what is signed. Authorization is added afterwards because it holds the result.
  if (!creds->security_token.empty()) headers.push_back({"x-oss-security-token", creds->security_token});
  std::string to_sign = string_to_sign(method, headers, bucket_, key, signed_query);
  headers.push_back({"Authorization", "OSS " + creds->access_key_id + ":" + sign_v1(creds->access_key_secret, to_sign)});

  http::Request req;
  req.method = method;
  req.url = object_url(key);
  req.query = std::move(signed_query);
  req.query.insert(req.query.end(), query.begin(), query.end());
  req.headers = std::move(headers);
  req.body = std::move(body);

  auto session = take_session();
  http::Response response;
  try {
    response = session->send(req);
  } catch (const http::HttpError& e) {
    // The session may hold a broken connection: let it go.
    throw OssError(OssError::TRANSPORT_STATUS, "", {}, "", fmt::format("Storage request failed: {}", e.what()),
                   e.kind);
  }
  // Returned before the status check: a reply with an error status still leaves a usable
  // connection.
  give_back(std::move(session));
  if (!response.ok()) throw error_from_response(response);
  return response;
}

void Bucket::put_object(const std::string& key, std::string data, const http::Headers& headers) {
  request("PUT", key, {}, {}, headers, std::move(data));
}

std::string Bucket::init_multipart_upload(const std::string& key, const http::Headers& headers) {
  // The empty value signs and sends uploads as a marker parameter, and the empty string gives the
  // POST a body of zero length.
  http::Response r = request("POST", key, {{"uploads", ""}}, {}, headers, std::string());
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size())) throw bad_reply(r, "InitiateMultipartUpload");
  std::string id = doc.child("InitiateMultipartUploadResult").child("UploadId").text().get();
  if (id.empty()) throw bad_reply(r, "InitiateMultipartUpload");
  return id;
}

std::string Bucket::upload_part(const std::string& key, const std::string& upload_id, int part_number,
                                std::string data) {
  http::Response r = request("PUT", key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}}, {},
                             {}, std::move(data));
  auto etag = r.header("ETag");
  // The tag has to be sent back when the upload is completed, so a part without one counts as
  // failed.
  if (!etag || etag->empty()) throw bad_reply(r, "UploadPart");
  return *etag;
}

// Collects all pages: while the reply says it is truncated, its NextPartNumberMarker starts the
// next request. One malformed entry fails the whole listing instead of yielding a partial one.
std::vector<PartInfo> Bucket::list_parts(const std::string& key, const std::string& upload_id) {
  std::vector<PartInfo> parts;
  std::string marker;
  for (;;) {
    http::Query extra;
    if (!marker.empty()) extra.push_back({"part-number-marker", marker});
    http::Response r = request("GET", key, {{"uploadId", upload_id}}, extra);
    pugi::xml_document doc;
    if (!doc.load_buffer(r.body.data(), r.body.size())) throw bad_reply(r, "ListParts");
    pugi::xml_node root = doc.child("ListPartsResult");
    if (!root) throw bad_reply(r, "ListParts");
    for (pugi::xml_node p : root.children("Part")) {
      PartInfo info;
      std::string number = p.child("PartNumber").text().get();
      std::string size = p.child("Size").text().get();
      try {
        // stoi and stoull stop quietly at the first odd character, so used must cover the whole
        // text: "12x" is refused. Their exceptions and the two thrown here all derive from
        // std::logic_error.
        std::size_t used = 0;
        info.number = std::stoi(number, &used);
        if (used != number.size()) throw std::invalid_argument(number);
        info.size = std::stoull(size, &used);
        if (used != size.size()) throw std::invalid_argument(size);
      } catch (const std::logic_error&) {
        throw bad_reply(r, "ListParts");
      }
      info.etag = p.child("ETag").text().get();
      parts.push_back(std::move(info));
    }
    if (lower(root.child("IsTruncated").text().get()) != "true") break;
    std::string next = root.child("NextPartNumberMarker").text().get();
    // A marker that is empty or does not move would request the same page for ever.
    if (next.empty() || next == marker) throw bad_reply(r, "ListParts");
    marker = next;
  }
  return parts;
}

void Bucket::complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                       const std::vector<PartInfo>& parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  // Parts are written in the order given; the caller supplies them by ascending number.
  for (const auto& p : parts) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text().set(p.number);
    part.append_child("ETag").text().set(p.etag.c_str());
  }
  std::ostringstream xml;
  doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
  request("POST", key, {{"uploadId", upload_id}}, {}, {}, xml.str());
}

void Bucket::abort_multipart_upload(const std::string& key, const std::string& upload_id) {
  request("DELETE", key, {{"uploadId", upload_id}});
}

void Bucket::delete_object(const std::string& key) { request("DELETE", key, {}); }

// --- resume store ----------------------------------------------------------------

ResumableStore::ResumableStore(fs::path root) : root_(std::move(root)) {}

std::string ResumableStore::make_store_key(std::string_view bucket, std::string_view key,
                                           std::string_view abs_path) const {
  std::string joined(bucket);
  // The NUL separators keep different triples apart: without them bucket "a" with key "bc" would
  // join to the same text as "ab" with "c". Hashing turns the result into a fixed-length file
  // name.
  joined += '\0';
  joined += key;
  joined += '\0';
  joined += abs_path;
  return crypto::sha256_hex(joined);
}

fs::path ResumableStore::path_of(const std::string& store_key) const { return root_ / (store_key + ".json"); }

std::optional<json::Json> ResumableStore::get(const std::string& store_key) const {
  fs::path p = path_of(store_key);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file simply means no record. Other failures are raised, so an unreadable store is not
    // mistaken for a fresh upload.
    if (errno == ENOENT) return std::nullopt;
    throw_errno("open " + p.string());
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is saved first.
      int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "read " + p.string());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A record that does not parse or is not an object is deleted and reported as absent, and the
  // upload starts anew.
  try {
    json::Json value = json::parse(text);
    if (value.is_object()) return value;
  } catch (const json::ParseError&) {
  }
  remove(store_key);
  return std::nullopt;
}

void ResumableStore::put(const std::string& store_key, const json::Json& record) const {
  std::error_code ec;
  // Permissions are narrowed to the owner only when the directory is created here; an existing one
  // keeps its own.
  if (!fs::is_directory(root_, ec)) {
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
  }
  runtime::atomic_json(path_of(store_key), record);
}

void ResumableStore::remove(const std::string& store_key) const {
  fs::path p = path_of(store_key);
  // A record that is already gone counts as removed, so repeated calls succeed.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw_errno("remove " + p.string());
}

// --- resumable upload ----------------------------------------------------------

std::uint64_t determine_part_size(std::uint64_t file_size, std::uint64_t preferred) {
  // At least 1, since the size is a divisor and doubling 0 would get nowhere. It then doubles
  // until the rounded-up part count fits: if the limit were 10, 100 bytes with a preferred size of
  // 4 would go from 25 parts to 13 to 7, at size 16.
  std::uint64_t part = std::max<std::uint64_t>(preferred, 1);
  while ((file_size + part - 1) / part > MAX_PARTS) part *= 2;
  return part;
}

namespace {

// Reads a non-negative integer member. A missing, negative, fractional or oversized value gives
// nullopt, which compares unequal to any count in record_matches.
std::optional<std::uint64_t> as_count(const json::Json& r, const char* name) {
  auto it = r.find(name);
  if (it == r.end() || !it->is_number_integer() || json::is_big_integer(*it)) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Resuming is allowed only for the same size, modification time and part size: a changed file
// would mix old and new bytes, and another part size would shift the part boundaries.
bool record_matches(const json::Json& r, const FileStat& st, std::uint64_t part_size) {
  auto upload_id = r.find("upload_id");
  auto mtime = r.find("mtime");
  return upload_id != r.end() && upload_id->is_string() && !upload_id->get<std::string>().empty() &&
         as_count(r, "size") == st.size && mtime != r.end() && mtime->is_number_float() &&
         mtime->get<double>() == st.mtime && as_count(r, "part_size") == part_size;
}

}  // namespace

void resumable_upload(Bucket& bucket, const std::string& key, const std::string& abs_path,
                      const ResumableOptions& options) {
  auto report = [&](std::uint64_t consumed, std::uint64_t total) {
    if (options.progress) options.progress(consumed, total);
  };
  // Taken once; this size fixes the part boundaries for the whole run.
  const FileStat st = stat_file(abs_path);

  // A file of exactly the threshold size already goes the multipart way. Below it no store is
  // needed and nothing can be resumed.
  if (st.size < options.multipart_threshold) {
    std::string data = Fd(abs_path).read_at(0, st.size);
    report(0, st.size);
    bucket.put_object(key, std::move(data), options.headers);
    report(st.size, st.size);
    return;
  }

  if (!options.store) throw std::invalid_argument("a multipart upload needs a resume store");
  const ResumableStore& store = *options.store;
  const std::uint64_t part_size = determine_part_size(st.size, options.part_size);
  // Rounded up, with the last part taking the remainder: 10 bytes in parts of 4 make three parts
  // of 4, 4 and 2.
  const int part_count = static_cast<int>((st.size + part_size - 1) / part_size);
  auto part_length = [&](int number) {
    std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * part_size;
    return std::min(part_size, st.size - offset);
  };

  const std::string store_key = store.make_store_key(bucket.bucket_name(), key, abs_path);
  std::string upload_id;
  std::map<int, PartInfo> done;
  // A record that does not match leaves upload_id empty, which drops the record and begins a new
  // upload below.
  if (auto record = store.get(store_key)) {
    if (record_matches(*record, st, part_size)) {
      upload_id = (*record)["upload_id"].get<std::string>();
      try {
        for (auto& p : bucket.list_parts(key, upload_id)) {
          // A part of another length (or out of range) is sent again.
          if (p.number >= 1 && p.number <= part_count && p.size == part_length(p.number) && !p.etag.empty()) {
            done[p.number] = p;
          }
        }
      } catch (const OssError& e) {
        // Only an upload that the service no longer knows is started over. Another error is passed
        // on with the record still in place, so a later call can resume.
        if (e.code != "NoSuchUpload") throw;
        upload_id.clear();
        done.clear();
      }
    }
    if (upload_id.empty()) store.remove(store_key);
  }
  if (upload_id.empty()) {
    upload_id = bucket.init_multipart_upload(key, options.headers);
    // Saved before any part is sent; an interruption from here on finds the upload id again.
    store.put(store_key, {{"upload_id", upload_id}, {"size", st.size}, {"mtime", st.mtime}, {"part_size", part_size}});
  }

  std::vector<int> todo;
  std::uint64_t consumed = 0;
  for (int n = 1; n <= part_count; ++n) {
    // Parts already stored count as consumed, so progress starts at their total and not at zero.
    if (done.count(n)) consumed += part_length(n);
    else todo.push_back(n);
  }
  report(consumed, st.size);

  std::mutex mutex;  // guards done, consumed, first_error; then the progress sink's own lock
  std::exception_ptr first_error;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // Each worker opens its own descriptor and draws the next index from an atomic counter, so no
  // part is handed out twice. Reading and sending run without the lock, which covers just the
  // bookkeeping.
  auto worker = [&] {
    try {
      Fd file(abs_path);
      for (;;) {
        if (stop) return;
        std::size_t i = next++;
        if (i >= todo.size()) return;
        int number = todo[i];
        std::uint64_t length = part_length(number);
        std::string data = file.read_at(static_cast<std::uint64_t>(number - 1) * part_size, length);
        std::string etag = bucket.upload_part(key, upload_id, number, std::move(data));
        std::lock_guard lock(mutex);
        done[number] = PartInfo{number, etag, length};
        consumed += length;
        // Reported under the lock, so the calls do not overlap and the totals never go down. An
        // exception from the callback ends the upload like a failed part.
        report(consumed, st.size);
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!first_error) first_error = std::current_exception();
      // The other workers finish the part they are sending and quit before taking another.
      stop = true;
    }
  };
  // Never more threads than parts to send, and a setting below 1 counts as 1. With everything
  // already stored this is 0 and the code goes straight to completion.
  std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, options.num_threads)), todo.size());
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works as well: four threads allowed and two parts left
  // start one extra thread.
  for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
  if (threads > 0) worker();
  // Joined before any error is rethrown, because the workers use this function's locals by
  // reference. The rethrow skips the removal below, so the record remains for the next attempt.
  for (auto& t : pool) t.join();
  if (first_error) std::rethrow_exception(first_error);

  std::vector<PartInfo> parts;
  // The map iterates by part number, which gives the ascending order whichever thread finished
  // first.
  for (auto& [n, p] : done) parts.push_back(p);
  bucket.complete_multipart_upload(key, upload_id, parts);
  try {
    store.remove(store_key);
  } catch (const std::exception& e) {
    // The object is complete; a stale record only costs a later ListParts.
    console::print_line(fmt::format("⚠️ Upload complete, but its resume record stays: {}", e.what()));
  }
}

}  // namespace qvn::asr::oss
