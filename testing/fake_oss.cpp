/*
 * Plays an object store with signed requests and multipart uploads, and the vendor endpoint that
 * hands out credentials for it. A grant invents an id, secret and token, registers them in the
 * store and sends them to the client, whose later requests are checked against them. In the store
 * a request goes through handle() to answer(), which authenticates it, applies a planned fault if
 * one matches, and then carries out the operation on in-memory maps. Both classes guard their
 * state with a mutex, since requests and test code run on different threads.
 */
#include "testing/fake_oss.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/crypto.h"
#include "base/dates.h"
#include "base/text.h"

namespace qvn::testing {

namespace {

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// Percent-decoding of a URL path ("+" stays a plus).
std::string path_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be there. In "%2F" they are, and the result is a slash; in "a%2" the
    // index i + 2 is 3, past the end, so the percent sign is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Escapes what matters in element text. Quotes stay as they are, so the result doesn't fit inside
// an attribute.
std::string xml_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

Reply xml_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/xml"}, {"x-oss-request-id", "FAKE" + crypto::random_uuid4_hex().substr(0, 16)}};
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::move(body);
  return r;
}

// The message is escaped here, but `extra` goes in as raw XML, so a caller must escape the values
// it puts there.
Reply error_reply(int status, const std::string& code, const std::string& message, const std::string& extra = "") {
  return xml_reply(status, fmt::format("<Error>\n  <Code>{}</Code>\n  <Message>{}</Message>\n  <RequestId>FAKEREQ</RequestId>\n"
                                       "  <HostId>fake.store</HostId>{}\n</Error>\n",
                                       code, xml_text(message), extra));
}

// The first match counts. A name that is present without a value gives an empty string rather than
// nullopt, so has_value() tells whether "?uploads" was there.
std::optional<std::string> query_value(const RecordedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Names an operation by its method and query. Fault rules compare against these names, and both
// the body-cut hook and answer() get them here, so they agree on which requests a rule means. A
// PUT needs both a part number and an upload id to be "part"; with one of them it is "put".
std::string op_of(const std::string& method, bool has_part, bool has_upload_id, bool has_uploads) {
  if (method == "PUT") return has_part && has_upload_id ? "part" : "put";
  if (method == "POST") return has_uploads ? "init" : (has_upload_id ? "complete" : "post");
  if (method == "GET") return has_upload_id ? "list" : "get";
  if (method == "DELETE") return has_upload_id ? "abort" : "delete";
  return method;
}

// The string the client must have signed, computed here on its own.
std::string expected_string_to_sign(const RecordedRequest& r, const std::string& bucket, const std::string& key) {
  // A header that wasn't sent still contributes its empty line, as the signed text has a fixed
  // number of lines before the x-oss- headers.
  auto header = [&](const char* name) { return r.header(name).value_or(""); };
  std::vector<std::pair<std::string, std::string>> oss;
  for (const auto& h : r.headers) {
    std::string name = lower(h.name);
    if (name.rfind("x-oss-", 0) == 0) oss.emplace_back(name, h.value);
  }
  // Sorted after lowercasing, so neither the order nor the case in which the client sent the
  // headers affects the signature.
  std::sort(oss.begin(), oss.end());
  std::string out = r.method + "\n" + header("Content-MD5") + "\n" + header("Content-Type") + "\n" + header("Date") + "\n";
  for (const auto& [n, v] : oss) out += n + ":" + v + "\n";
  out += "/" + bucket + "/" + key;
  std::vector<std::pair<std::string, std::string>> sub;
  for (const auto& [k, v] : r.query) {
    // Other query names, such as part-number-marker, stay out of the signed text. partNumber=2 and
    // uploadId=U add "?partNumber=2&uploadId=U"; "uploads" without a value adds "?uploads" with no
    // equals sign.
    if (k == "partNumber" || k == "uploadId" || k == "uploads" || k == "acl" || k == "delete") sub.emplace_back(k, v);
  }
  std::sort(sub.begin(), sub.end());
  for (std::size_t i = 0; i < sub.size(); ++i) out += (i ? "&" : "?") + sub[i].first + (sub[i].second.empty() ? "" : "=" + sub[i].second);
  return out;
}

}  // namespace

// The cast drops the fraction of a second, so 1.9 gives 1970-01-01T00:00:01Z. gmtime_r writes to a
// local tm, which lets request threads format times at once.
std::string iso8601_utc(double epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------------------

FakeObjectStore::FakeObjectStore(std::string bucket) : bucket_(std::move(bucket)) {
  server_.on("*", "*", [this](const RecordedRequest& r) { return handle(r); });
  // This hook knows only the method and the raw target, so it parses the query itself and derives
  // the operation as answer() does.
  server_.set_body_cut([this](const std::string& method, const std::string& target) -> std::optional<std::size_t> {
    auto q = target.find('?');
    auto query = parse_query(q == std::string::npos ? "" : target.substr(q + 1));
    int part = 0;
    bool has_upload_id = false, has_uploads = false, has_part = false;
    for (const auto& [k, v] : query) {
      if (k == "partNumber") {
        has_part = true;
        part = std::atoi(v.c_str());
      }
      has_upload_id |= k == "uploadId";
      has_uploads |= k == "uploads";
    }
    std::lock_guard lock(mutex_);
    std::string op = op_of(method, has_part, has_upload_id, has_uploads);
    // Faults apply in the order they were added: cut only when a cut is next.
    for (auto& rule : rules_) {
      if (rule.times <= 0 || rule.op != op) continue;
      if (rule.part_number != 0 && rule.part_number != part) continue;
      // Another fault is next in line for this request. Its count is left alone, because
      // take_fault() will use it up when the request is answered.
      if (rule.fault != Fault::Cut) return std::nullopt;
      --rule.times;
      ++cuts_;
      return std::size_t{1024};
    }
    return std::nullopt;
  });
}

std::string FakeObjectStore::endpoint() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FakeObjectStore::add_credentials(const std::string& id, const std::string& secret, const std::string& token) {
  std::lock_guard lock(mutex_);
  // Adding a known id again replaces its secret and token and makes it usable again if it had
  // expired.
  creds_[id] = Cred{secret, token, false};
}

// Marks the credentials known now; those granted afterwards work, so a test can see a client renew
// its grant.
void FakeObjectStore::expire_all_credentials() {
  std::lock_guard lock(mutex_);
  for (auto& [id, c] : creds_) c.expired = true;
}

void FakeObjectStore::fail(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

// Makes the next part uploads wait for each other until in_flight of them are there or the timeout
// ends. It works once: answer() resets gather_ after the first wait.
void FakeObjectStore::gather_parts(int in_flight, double timeout_seconds) {
  std::lock_guard lock(mutex_);
  gather_ = in_flight;
  gather_timeout_ = timeout_seconds;
}

void FakeObjectStore::set_part_delay(double seconds) {
  std::lock_guard lock(mutex_);
  part_delay_ = seconds;
}

void FakeObjectStore::clear_faults() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

void FakeObjectStore::set_list_page_size(int parts) {
  std::lock_guard lock(mutex_);
  page_size_ = parts;
}

std::map<std::string, std::string> FakeObjectStore::objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}

std::set<std::string> FakeObjectStore::open_uploads() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [id, u] : uploads_) out.insert(id);
  return out;
}

std::vector<int> FakeObjectStore::parts_received() const {
  std::lock_guard lock(mutex_);
  return parts_received_;
}

std::size_t FakeObjectStore::signed_requests() const {
  std::lock_guard lock(mutex_);
  return signed_;
}

std::size_t FakeObjectStore::rejected_signatures() const {
  std::lock_guard lock(mutex_);
  return rejected_;
}

std::size_t FakeObjectStore::cuts() const {
  std::lock_guard lock(mutex_);
  return cuts_;
}

int FakeObjectStore::peak_parts_in_flight() const {
  std::lock_guard lock(mutex_);
  return peak_parts_;
}

std::vector<std::string> FakeObjectStore::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

// Clears counters and lists but keeps objects, open uploads, credentials and fault rules.
// parts_in_flight_ stays too, since handlers that are still running will count it down.
void FakeObjectStore::clear_history() {
  std::lock_guard lock(mutex_);
  parts_received_.clear();
  operations_.clear();
  signed_ = rejected_ = cuts_ = 0;
  peak_parts_ = 0;
}

// The caller must hold mutex_. The first rule that fits and has uses left is taken, and
// part_number 0 in a rule fits any part. With Unavailable twice and then AccessDenied once for
// "part", the first two parts get a 503, the third a 403, and the fourth goes through.
std::optional<FakeObjectStore::Fault> FakeObjectStore::take_fault(const std::string& op, int part_number) {
  for (auto& rule : rules_) {
    if (rule.times <= 0 || rule.op != op) continue;
    if (rule.part_number != 0 && rule.part_number != part_number) continue;
    --rule.times;
    return rule.fault;
  }
  return std::nullopt;
}

void FakeObjectStore::on_accepted(std::function<void(const std::string&, int)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

Reply FakeObjectStore::handle(const RecordedRequest& r) {
  std::string op;
  int part = 0;
  bool accepted = false;
  Reply reply = answer(r, op, part, accepted);
  std::function<void(const std::string&, int)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  // Called without the lock, so the observer can use the store's methods, and before the reply is
  // returned, so the change is in place but the client has no answer yet. Accepted requests that
  // then failed, for instance with NoSuchUpload, are left out.
  if (accepted && reply.status < 300 && observer) observer(op, part);
  return reply;
}

// The order of the checks is visible to clients: bucket, authorization, expiry, planned fault,
// then the operation itself. op and part_number are filled in before authentication, whereas
// accepted turns true only when no check or fault has ended the request.
Reply FakeObjectStore::answer(const RecordedRequest& r, std::string& op, int& part_number, bool& accepted) {
  // Path style: /bucket/key.
  std::string path = path_decode(r.path);
  std::string prefix = "/" + bucket_ + "/";
  if (path.rfind(prefix, 0) != 0) return error_reply(404, "NoSuchBucket", "The specified bucket does not exist.");
  std::string key = path.substr(prefix.size());
  auto part_text = query_value(r, "partNumber");
  auto upload_id = query_value(r, "uploadId");
  op = op_of(r.method, part_text.has_value(), upload_id.has_value(), query_value(r, "uploads").has_value());
  part_number = part_text ? std::atoi(part_text->c_str()) : 0;

  // A unique_lock, because the part branch below has to wait on it and release it for a time.
  std::unique_lock lock(mutex_);
  // Authentication: "OSS id:signature" over what was sent, and the token.
  std::string auth = r.header("Authorization").value_or("");
  auto colon = auth.find(':');
  if (auth.rfind("OSS ", 0) != 0 || colon == std::string::npos || !r.header("Date")) {
    ++rejected_;
    return error_reply(403, "AccessDenied", "Missing or malformed authorization.");
  }
  // Skips the 4 characters of "OSS " and stops before the colon: in "OSS abc:sig" the colon is at
  // 7, which leaves 3 characters, "abc".
  std::string id = auth.substr(4, colon - 4);
  auto cred = creds_.find(id);
  if (cred == creds_.end()) {
    ++rejected_;
    return error_reply(403, "InvalidAccessKeyId", "The access key id does not exist.");
  }
  // A missing header counts as an empty token, so credentials registered with an empty token work
  // without the header.
  if (r.header("x-oss-security-token").value_or("") != cred->second.token) {
    ++rejected_;
    return error_reply(403, "InvalidSecurityToken", "The security token is not valid.");
  }
  std::string to_sign = expected_string_to_sign(r, bucket_, key);
  // The signature is the base64 text of an HMAC-SHA1 over the string rebuilt from the request. On
  // a mismatch the reply carries that string, so a failing test shows what the client should have
  // signed.
  if (crypto::base64_encode(crypto::hmac_sha1(cred->second.secret, to_sign)) != auth.substr(colon + 1)) {
    ++rejected_;
    return error_reply(403, "SignatureDoesNotMatch", "The request signature we calculated does not match.",
                       "\n  <StringToSign>" + xml_text(to_sign) + "</StringToSign>\n  <SignatureProvided>" +
                           xml_text(auth.substr(colon + 1)) + "</SignatureProvided>");
  }
  // Tested after the signature, so a wrong signature is reported as such even with expired
  // credentials. An expired request adds to neither signed_ nor rejected_.
  if (cred->second.expired) return error_reply(403, "SecurityTokenExpired", "The security token has expired.");
  ++signed_;

  // Reached by authenticated requests alone, so a rejected one doesn't use up a rule here. A
  // request that meets a fault counts in signed_ but doesn't appear in operations_.
  if (auto fault = take_fault(op, part_number)) {
    switch (*fault) {
      case Fault::Unavailable:
        return error_reply(503, "ServiceUnavailable", "Please try again.");
      case Fault::TokenExpired:
        return error_reply(403, "SecurityTokenExpired", "The security token has expired.");
      case Fault::AccessDenied:
        return error_reply(403, "AccessDenied", "You have no right to access this object.");
      case Fault::NoSuchUpload:
        return error_reply(404, "NoSuchUpload", "The specified upload does not exist.");
      case Fault::Cut: {  // a body too short to cut: drop the connection instead of answering
        ++cuts_;
        Reply drop;
        drop.close_without_reply = true;
        return drop;
      }
    }
  }
  operations_.push_back(op);
  accepted = true;

  auto find_upload = [&]() -> Upload* {
    // The upload id must exist and belong to the key in the path; an id used with another key is
    // treated as unknown. The pointer is good only while the lock is held and the upload isn't
    // erased.
    auto it = upload_id ? uploads_.find(*upload_id) : uploads_.end();
    return it == uploads_.end() || it->second.key != key ? nullptr : &it->second;
  };
  auto no_upload = [] { return error_reply(404, "NoSuchUpload", "The specified upload does not exist."); };

  if (op == "put") {
    objects_[key] = r.body;
    Reply ok = xml_reply(200, "");
    // The first 32 hex digits of the SHA-256, in quotes. Parts get their ETag in the same way, and
    // "complete" compares it with the quotes included.
    ok.headers.push_back({"ETag", "\"" + crypto::hex(crypto::sha256(r.body)).substr(0, 32) + "\""});
    return ok;
  }
  if (op == "init") {
    // The counter keeps ids distinct within this store, and the random tail makes them differ
    // between stores.
    std::string new_id = fmt::format("UPLOAD{:04d}{}", next_upload_++, crypto::random_uuid4_hex().substr(0, 8));
    uploads_[new_id] = Upload{key, {}};
    return xml_reply(200, fmt::format("<InitiateMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}"
                                      "</UploadId></InitiateMultipartUploadResult>",
                                      bucket_, xml_text(key), new_id));
  }
  if (op == "part") {
    if (!find_upload()) return no_upload();
    if (part_number < 1 || part_number > 10000) return error_reply(400, "InvalidArgument", "Bad part number.");
    // Counted before the wait below, so this part is one of those being gathered; the notify wakes
    // earlier parts to look at the new count.
    ++parts_in_flight_;
    peak_parts_ = std::max(peak_parts_, parts_in_flight_);
    parts_changed_.notify_all();
    if (gather_ > 0) {
      // Waiting releases the lock, without which no other part could get in. With gather_ at 3,
      // the first two parts wait and the third lets them go. On a timeout the part goes on
      // regardless, so a client with fewer connections is slowed but not stuck.
      parts_changed_.wait_for(lock, std::chrono::duration<double>(gather_timeout_),
                              [&] { return parts_in_flight_ >= gather_; });
      // Also makes the condition true for parts that haven't woken yet, even if the one that
      // completed the group has already finished and lowered the count.
      gather_ = 0;
    }
    double delay = part_delay_;
    // The delay and the hash run without the lock, so that parts really overlap and other requests
    // are served meanwhile.
    lock.unlock();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    std::string etag = "\"" + crypto::hex(crypto::sha256(r.body)).substr(0, 32) + "\"";
    lock.lock();
    --parts_in_flight_;
    // Looked up again, because the upload may have been aborted or completed while the lock was
    // free. The in-flight count is lowered before this, so the early return doesn't leave it too
    // high.
    Upload* up = find_upload();
    if (!up) return no_upload();
    // A part sent again replaces the earlier one, while parts_received_ lists both arrivals, which
    // lets tests see repeated uploads.
    up->parts[part_number] = {etag, r.body};
    parts_received_.push_back(part_number);
    Reply ok = xml_reply(200, "");
    ok.headers.push_back({"ETag", etag});
    return ok;
  }
  if (op == "list") {
    Upload* up = find_upload();
    if (!up) return no_upload();
    int marker = query_value(r, "part-number-marker") ? std::atoi(query_value(r, "part-number-marker")->c_str()) : 0;
    std::string parts;
    int count = 0;
    // Starts at the marker, so a page without parts returns the marker it was given.
    int last = marker;
    bool truncated = false;
    for (const auto& [n, p] : up->parts) {
      if (n <= marker) continue;
      // Checked before a part is added, so truncated means that at least one more exists. With
      // parts 1 to 3 and a page size of 2, the first page has 1 and 2 with next marker 2, and the
      // page after marker 2 has part 3 and isn't truncated.
      if (count == page_size_) {
        truncated = true;
        break;
      }
      parts += fmt::format("<Part><PartNumber>{}</PartNumber><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
                           "<ETag>{}</ETag><Size>{}</Size></Part>",
                           n, xml_text(p.first), p.second.size());
      last = n;
      ++count;
    }
    return xml_reply(200, fmt::format("<ListPartsResult><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId>"
                                      "<PartNumberMarker>{}</PartNumberMarker><NextPartNumberMarker>{}"
                                      "</NextPartNumberMarker><MaxParts>{}</MaxParts><IsTruncated>{}</IsTruncated>{}"
                                      "</ListPartsResult>",
                                      bucket_, xml_text(key), *upload_id, marker, last, page_size_,
                                      truncated ? "true" : "false", parts));
  }
  if (op == "complete") {
    Upload* up = find_upload();
    if (!up) return no_upload();
    pugi::xml_document doc;
    if (!doc.load_buffer(r.body.data(), r.body.size())) return error_reply(400, "MalformedXML", "Bad XML.");
    std::string data;
    int previous = 0;
    auto listed = doc.child("CompleteMultipartUpload").children("Part");
    std::vector<int> numbers;
    // The numbers are collected first so that the loop below knows which part is the last.
    for (pugi::xml_node p : listed) numbers.push_back(p.child("PartNumber").text().as_int());
    std::size_t i = 0;
    for (pugi::xml_node p : listed) {
      int n = numbers[i++];
      auto it = up->parts.find(n);
      // Since previous starts at 0, this rejects zero and negative numbers as well as repeated and
      // descending ones.
      if (n <= previous) return error_reply(400, "InvalidPartOrder", "Parts must be in ascending order.");
      if (it == up->parts.end() || it->second.first != p.child("ETag").text().get()) {
        return error_reply(400, "InvalidPart", "One or more of the specified parts could not be found.");
      }
      // i has already moved on: with three parts it is 1, 2 and 3, so the last one escapes the
      // test and may be smaller than 102400 bytes.
      if (i < numbers.size() && it->second.second.size() < 100 * 1024) {
        return error_reply(400, "EntityTooSmall", "A part is smaller than the minimum size.");
      }
      data += it->second.second;
      previous = n;
    }
    if (numbers.empty()) return error_reply(400, "MalformedXML", "No parts.");
    // Nothing is stored before the whole list has passed, so after an error the upload is still
    // open with its parts and can be completed again. The erase ends the life of what `up` points
    // to.
    objects_[key] = std::move(data);
    uploads_.erase(*upload_id);
    return xml_reply(200, fmt::format("<CompleteMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key>"
                                      "<ETag>\"done\"</ETag></CompleteMultipartUploadResult>",
                                      bucket_, xml_text(key)));
  }
  if (op == "abort") {
    if (!find_upload()) return no_upload();
    uploads_.erase(*upload_id);
    Reply ok = xml_reply(204, "");
    // xml_reply() writes the XML declaration even for an empty text, and a 204 must not have a
    // body.
    ok.body.clear();
    return ok;
  }
  if (op == "delete") {
    // Deleting a key that doesn't exist also gives a 204, so a repeated delete succeeds.
    objects_.erase(key);
    Reply ok = xml_reply(204, "");
    ok.body.clear();
    return ok;
  }
  if (op == "get") {
    auto it = objects_.find(key);
    if (it == objects_.end()) return error_reply(404, "NoSuchKey", "The specified key does not exist.");
    return Reply::text(it->second);
  }
  return error_reply(405, "MethodNotAllowed", "Not supported by the fake.");
}

// ---------------------------------------------------------------------------

FakeVendorCloud::FakeVendorCloud(FakeObjectStore& store, std::string token)
    : store_(store), token_(std::move(token)) {
  // The class keeps a reference to the store, which must outlive it.
  server_.on("POST", "/auth/asr/upload/init", [this](const RecordedRequest& r) { return grant(r); });
}

void FakeVendorCloud::set_ttl(double seconds) {
  std::lock_guard lock(mutex_);
  ttl_ = seconds;
}

void FakeVendorCloud::set_transform(std::function<void(json::Json&, http::Headers&)> transform) {
  std::lock_guard lock(mutex_);
  transform_ = std::move(transform);
}

// Queued replies are sent by the server before it turns to grant(), so they register no
// credentials and don't count in grants_issued().
void FakeVendorCloud::enqueue(Reply reply) { server_.enqueue("POST", "/auth/asr/upload/init", std::move(reply)); }

std::size_t FakeVendorCloud::grants_issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::vector<RecordedRequest> FakeVendorCloud::grant_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path == "/auth/asr/upload/init") out.push_back(r);
  }
  return out;
}

// Issues fresh credentials for one object key. The bearer token is checked first, so a refused
// request neither counts as issued nor registers anything in the store.
Reply FakeVendorCloud::grant(const RecordedRequest& r) {
  if (r.header("Authorization").value_or("") != "Bearer " + token_) {
    return Reply::json({{"detail", "Not authenticated"}}, 401);
  }
  json::Json body = r.json();
  std::string name = body.at("file_name").get<std::string>();
  std::string ext;
  auto dot = name.rfind('.');
  // The lowercased extension goes into the key: "talk.MP4" gives ".mp4". Something other than a
  // dot must come before the last dot, so ".profile" and "..." have no extension.
  if (dot != std::string::npos && name.find_first_not_of('.') < dot) ext = lower(name.substr(dot));
  std::string key = "asr/u42/" + body.at("request_id").get<std::string>() + ext;

  std::lock_guard lock(mutex_);
  ++issued_;
  std::string id = fmt::format("STS.fake{:04d}", issued_);
  std::string secret = crypto::random_uuid4_hex();
  std::string token = "tok-" + crypto::random_uuid4_hex() + crypto::random_uuid4_hex();
  // Registered before the reply goes out, so the client can use the credentials at once. The store
  // takes its own lock here while this one is held, so the order is cloud first, then store.
  store_.add_credentials(id, secret, token);
  // One clock reading serves both the expiration and the Date header, so they lie ttl_ apart. The
  // store isn't told about the time: ttl_ shapes what the client believes, and real expiry comes
  // from expire_all_credentials().
  double now = now_seconds();
  json::Json grant = {{"success", true},
                      {"object_key", key},
                      {"bucket", store_.bucket()},
                      {"endpoint", "https://" + store_.endpoint() + "/"},
                      {"credentials",
                       {{"accessKeyId", id},
                        {"accessKeySecret", secret},
                        {"securityToken", token},
                        {"expiration", iso8601_utc(now + ttl_)}}}};
  http::Headers headers = {{"Date", dates::format_http_date(now)}};
  // Changes only what the client is told, as the store already has the credentials. It runs with
  // mutex_ held and can edit the grant and the headers, for example to remove a member or shift
  // the Date.
  if (transform_) transform_(grant, headers);
  Reply reply = Reply::json(grant);
  reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
  return reply;
}

}  // namespace qvn::testing
