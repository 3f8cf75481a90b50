/*
 * Obtains short-lived storage credentials from the server, renews them before they run out, and
 * sorts upload errors into those that call for new credentials, those worth another try and those
 * that end the upload. A caller builds the payload with upload_grant_request, hands it to
 * RefreshingUploadCredentials and asks that for credentials whenever it needs them; a grant is
 * requested only when none is held or the refresh time has passed. The first accepted grant fixes
 * the object, bucket and endpoint, and later ones must name the same. One mutex guards the stored
 * state.
 */
#include "asr/upload_credentials.h"

#include <algorithm>

#include "base/dates.h"
#include "base/paths.h"
#include "base/text.h"
#include "runtime/transfer_progress.h"

namespace qvn::asr {

namespace {

struct CodeMessage {
  const char* code;
  const char* message;
};

constexpr CodeMessage kMessages[] = {
    {ASR_UPLOAD_AUTH, "登录或套餐授权无效，请重新登录并确认套餐状态"},
    {ASR_UPLOAD_INIT, "无法获取上传授权，请稍后重试"},
    {ASR_UPLOAD_DESCRIPTOR, "上传授权响应无效，请稍后重试"},
    {ASR_UPLOAD_LOCAL, "无法读取音频或写入续传记录，请检查磁盘空间和目录权限"},
    {ASR_UPLOAD_REJECTED, "上传被拒绝，请确认账号权限或联系支持"},
    {ASR_UPLOAD_PAUSED, "上传暂未完成，进度已保留；恢复网络后重新转录可继续上传"},
};

// Statuses that may pass with time. error_kind and the grant request share this list, so a change
// here affects both.
bool retryable_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string normalise_endpoint(std::string s) {
  for (std::string_view prefix : {"https://", "http://"}) {
    if (s.rfind(prefix, 0) == 0) s.erase(0, prefix.size());
  }
  return rstrip_slashes(std::move(s));
}

// Any failed check of a 200 reply.
struct Refused {};

// Throws where a missing key would otherwise have to be handled by each caller. The reference
// leads into object, so object must outlive it.
const json::Json& member(const json::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw Refused{};
  return *it;
}

const std::string& non_empty_string(const json::Json& object, const char* name) {
  const json::Json& v = member(object, name);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) throw Refused{};
  return v.get_ref<const std::string&>();
}

bool truthy_member(const json::Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && !json::is_falsy(*it);
}

// Seconds the credentials of a grant live, measured on the server's clock
// when the reply says when it was issued.
double lifetime(const json::Json& creds, const http::Response& response, Clock& clock) {
  json::Json expiration = creds.value("expiration", json::Json());
  if (json::is_falsy(expiration)) expiration = creds.value("Expiration", json::Json());
  // A grant that names no expiry is taken to live 300 s, which leads to a renewal after 180 s.
  if (json::is_falsy(expiration)) return 300;
  if (!expiration.is_string()) throw Refused{};
  auto expiry = expiration_instant(expiration.get_ref<const std::string&>());
  if (!expiry) throw Refused{};
  // The local clock serves only when the reply has no Date header. With the header, both instants
  // come from the server, so a wrong local clock does not change the result: an expiry one hour
  // after Date gives 3600 s.
  double issued = clock.wall();
  if (auto date = response.header("Date"); date && !date->empty()) {
    auto parsed = dates::parse_http_date(*date);
    // A Date that is present but unreadable refuses the grant; it does not fall back to the local
    // clock.
    if (!parsed) throw Refused{};
    issued = *parsed;
  }
  return *expiry - issued;
}

}  // namespace

std::optional<double> expiration_instant(std::string_view expiration) {
  std::string text;
  text.reserve(expiration.size());
  for (char c : expiration) {
    // Spells the UTC suffix as an offset for the parser: "12:00:00Z" becomes "12:00:00+00:00".
    if (c == 'Z')
      text += "+00:00";
    else
      text += c;
  }
  return dates::parse_iso8601(text);
}

std::string upload_error_message(std::string_view code) {
  for (const auto& m : kMessages) {
    if (code == m.code) return m.message;
  }
  // An unknown code gives an empty text, not an error.
  return "";
}

// The base class is initialised before the members, so code_ is still intact when the "code:
// message" text is built and is moved only afterwards.
UploadError::UploadError(std::string code_, std::string_view message, bool retryable_)
    : std::runtime_error(code_ + ": " + std::string(message)), code(std::move(code_)), retryable(retryable_) {}

UploadError UploadError::of(std::string code, bool retryable) {
  // Looked up in its own statement because code is moved from in the next one.
  std::string message = upload_error_message(code);
  return UploadError(std::move(code), message, retryable);
}

std::string_view to_string(FailureKind kind) {
  switch (kind) {
    case FailureKind::Credentials:
      return "credentials";
    case FailureKind::Network:
      return "network";
    case FailureKind::Fatal:
      break;
  }
  return "fatal";
}

// Rethrows the stored exception to sort it by type. The pointer must not be null, as
// std::rethrow_exception requires one that holds an exception.
FailureKind error_kind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UploadError& e) {
    return e.retryable ? FailureKind::Network : FailureKind::Fatal;
  } catch (const oss::OssError& e) {
    std::string code = e.code;
    // A non-empty "Code" among the details takes precedence over the error's own code.
    if (auto it = e.details.find("Code"); it != e.details.end() && !it->second.empty()) code = it->second;
    // Tested before the status: an expired token that arrives with a 403 would otherwise count as
    // fatal, although new credentials let the upload go on.
    if (code == "SecurityTokenExpired" || code == "ExpiredToken" || code == "InvalidSecurityToken") {
      return FailureKind::Credentials;
    }
    if (e.status == oss::OssError::TRANSPORT_STATUS || retryable_status(e.status)) return FailureKind::Network;
    return FailureKind::Fatal;
  } catch (const http::HttpError& e) {
    // A TLS failure is a connection error to a requests-style client too.
    bool network = e.kind == http::ErrorKind::Connect || e.kind == http::ErrorKind::Timeout ||
                   e.kind == http::ErrorKind::Tls;
    return network ? FailureKind::Network : FailureKind::Fatal;
  } catch (...) {
    return FailureKind::Fatal;
  }
}

// The request id matters beyond this request: the object key in the grant must end in it, followed
// by the file's lower-case extension.
json::Json upload_grant_request(std::string_view path, std::int64_t size, std::string_view purpose,
                                std::string_view request_id) {
  static const std::pair<const char*, const char*> types[] = {
      {".m4a", "audio/mp4"}, {".wav", "audio/wav"}, {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"}, {".flac", "audio/flac"}};
  std::string ext = paths::lower_extension(path);
  // Stays in force for an extension that is not in the table.
  std::string content_type = "application/octet-stream";
  for (const auto& [e, t] : types) {
    if (ext == e) content_type = t;
  }
  return json::Json{{"file_name", paths::basename(path)},
                    {"size", size},
                    {"purpose", std::string(purpose)},
                    {"content_type", content_type},
                    {"request_id", std::string(request_id)}};
}

RefreshingUploadCredentials::RefreshingUploadCredentials(std::string server_url, std::string token,
                                                         json::Json payload, GrantOptions options)
    : server_url_(std::move(server_url)),
      token_(std::move(token)),
      payload_(std::move(payload)),
      options_(std::move(options)) {}

// Returns a copy made under the lock, so a renewal on another thread cannot change it in the
// caller's hands. It is empty until a grant has been accepted.
std::optional<json::Json> RefreshingUploadCredentials::descriptor() const {
  std::lock_guard lock(lock_);
  return descriptor_;
}

void RefreshingUploadCredentials::invalidate() {
  std::lock_guard lock(lock_);
  // Only the time is reset. The old credentials stay with whoever holds them, and the next
  // get_credentials asks for a new grant.
  refresh_at_ = 0;
}

// The lock is held during the request itself, so threads that arrive meanwhile wait and then use
// the fresh credentials without each asking for a grant. If the request throws, the stored state
// is unchanged and the next call tries again.
std::shared_ptr<const oss::Credentials> RefreshingUploadCredentials::get_credentials() {
  std::lock_guard lock(lock_);
  if (credentials_ && options_.clock->monotonic() < refresh_at_) return credentials_;
  return request_grant(descriptor_.has_value());
}

// The caller must hold lock_; this method reads and replaces the guarded members without locking.
std::shared_ptr<const oss::Credentials> RefreshingUploadCredentials::request_grant(bool renewal) {
  if (renewal) runtime::report("asr_upload", "正在续期上传凭证，已上传进度保留", std::nullopt, "renewing");
  // Created at the first request and kept for the renewals.
  if (!session_) {
    http::SessionOptions so;
    so.proxy = http::ProxyMode::FromEnvironment;
    so.ca_file = options_.ca_file;
    session_ = std::make_unique<http::Session>(std::move(so));
  }
  http::Request req;
  req.method = "POST";
  req.url = rstrip_slashes(server_url_) + "/auth/asr/upload/init";
  req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  req.body = json::dumps(payload_, json::Ascii::Escape);
  req.timeouts = options_.timeouts;
  http::Response response = session_->send(req);

  if (response.status != 200) {
    if (response.status == 401 || response.status == 403) throw UploadError::of(ASR_UPLOAD_AUTH);
    throw UploadError::of(ASR_UPLOAD_INIT, retryable_status(response.status));
  }

  // The reply is collected in locals and stored only after the last check, so a refused renewal
  // leaves the previous grant in place.
  json::Json grant;
  oss::Credentials creds;
  double ttl = 0;
  try {
    grant = json::parse(response.body);
    if (!grant.is_object()) throw Refused{};
    const json::Json& credentials = member(grant, "credentials");
    const json::Json& object_key = member(grant, "object_key");
    const json::Json& endpoint_value = member(grant, "endpoint");
    if (!endpoint_value.is_string()) throw Refused{};
    std::string endpoint = normalise_endpoint(endpoint_value.get<std::string>());
    std::string ext = paths::lower_extension(payload_["file_name"].get<std::string>());

    if (!truthy_member(grant, "success")) throw Refused{};
    if (!object_key.is_string()) throw Refused{};
    const std::string& key = object_key.get_ref<const std::string&>();
    std::string tail = "/" + payload_["request_id"].get<std::string>() + ext;
    // For request id "r1" and file "talk.M4A", the key "asr/u/r1.m4a" passes. The size comparison
    // has to come before the compare, because the unsigned subtraction would wrap for a key
    // shorter than the tail.
    bool key_ok = key.rfind("asr/", 0) == 0 && key.find("..") == std::string::npos && key.size() >= tail.size() &&
                  key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
    if (!key_ok) throw Refused{};
    non_empty_string(grant, "bucket");
    if (endpoint.empty()) throw Refused{};
    // The key is already present, so its value is replaced in place and the references taken above
    // stay valid. Storing the normalised form is what makes the comparison below work at renewal.
    grant["endpoint"] = endpoint;

    // Progress already made belongs to one object, so a renewal that names another key, bucket or
    // endpoint is refused.
    if (descriptor_) {
      for (const char* name : {"object_key", "bucket", "endpoint"}) {
        if (grant[name] != (*descriptor_)[name]) throw Refused{};
      }
    }
    if (!credentials.is_object()) throw Refused{};
    creds.access_key_id = non_empty_string(credentials, "accessKeyId");
    creds.access_key_secret = non_empty_string(credentials, "accessKeySecret");
    creds.security_token = non_empty_string(credentials, "securityToken");
    ttl = lifetime(credentials, response, *options_.clock);
    // Renewal is due 120 s before expiry, so a grant that lives no longer than that would be stale
    // on arrival.
    if (ttl <= 120) throw Refused{};
  } catch (...) {
    // Nothing of the reply goes into the error: it may hold the secrets.
    throw UploadError::of(ASR_UPLOAD_DESCRIPTOR);
  }

  // A new object is made and the old one is not overwritten, so callers that still hold the
  // earlier credentials keep a consistent set.
  credentials_ = std::make_shared<const oss::Credentials>(std::move(creds));
  descriptor_ = std::move(grant);
  // Counts on the monotonic clock, which changes of the system time do not affect. A lifetime of
  // 3600 s gives a renewal after 3480 s; one of 130 s would give 10 s and is raised to 30 s, so
  // that short grants do not cause a request at nearly each call.
  refresh_at_ = options_.clock->monotonic() + std::max(30.0, ttl - 120);
  return credentials_;
}

}  // namespace qvn::asr
