/*
 * Sends one request to the configured service and turns the outcome into a bounded body or a typed
 * error. The constructor fixes headers, timeouts and proxy use for the whole session. In
 * request(), on_head runs first and picks the size bound from the status, then sink collects the
 * body against that bound. After the send, a 2xx answer is returned, while other statuses are
 * cleaned, classified by error_code_for and thrown. json() and audio() then check the content of a
 * 2xx answer, and request_json and request_audio chain the two steps.
 */
#include "local_providers/http_client.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace qvn::local_providers {

namespace {

using text::ascii_iequals;

// The configured headers, then "Authorization: Bearer <key>" when a key is
// set and no header of that name is; names equal but for letter case merge
// into the place of the first with the last one's name and value.
http::Headers default_headers(const LocalProviderConfig& config) {
  http::Headers out;
  auto put = [&out](const std::string& name, const std::string& value) {
    for (auto& h : out) {
      if (ascii_iequals(h.name, name)) {
        h = {name, value};
        return;
      }
    }
    out.push_back({name, value});
  };
  // This has to be known before anything is added: put() replaces a header of the same name, so
  // adding the key unconditionally would overwrite an Authorization header the user configured.
  bool has_authorization = false;
  for (const auto& [name, value] : config.headers()) {
    if (text::lower(name) == "authorization") has_authorization = true;
  }
  for (const auto& [name, value] : config.headers()) put(name, value);
  if (!config.api_key().empty() && !has_authorization) put("Authorization", "Bearer " + config.api_key());
  return out;
}

http::SessionOptions session_options(const LocalProviderConfig& config) {
  http::SessionOptions o;
  o.proxy = http::ProxyMode::Off;
  o.ca_from_environment = false;
  o.decode_any_encoding = true;
  o.default_headers = default_headers(config);
  o.timeouts = {CONNECT_TIMEOUT_SEC, config.timeout_sec()};
  return o;
}

std::string strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Carries neither detail nor status, so nothing of an oversized body is shown.
LocalProviderError too_large() { return LocalProviderError(LOCAL_RESPONSE_INVALID, TOO_LARGE_MESSAGE); }

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// An absent header gives nullopt, which keeps it apart from one that was sent with an empty value.
std::optional<std::string> LocalResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The first match wins, so the order of the tests is part of the result. A 401 saying "Unsupported
// Language" is a language error, and a 400 saying "context length" is caught before the plain 400
// rule. The returned view refers to a constant and outlives the call.
std::string_view error_code_for(long status, std::string_view detail) {
  const std::string lowered = text::lower(detail);
  // The English markers are compared in lower case. The two Chinese words may stand in either
  // order and apart, as in "该语言不支持".
  if (contains_any(lowered, {"local_language_unsupported", "unsupported language", "language unsupported",
                             "language_not_supported"}) ||
      (detail.find("不支持") != std::string_view::npos && detail.find("语言") != std::string_view::npos)) {
    return LOCAL_LANGUAGE_UNSUPPORTED;
  }
  if (status == 401 || status == 403) return LOCAL_AUTH_FAILED;
  // A 404 is settled here either way, so words such as "busy" in its body have no effect.
  if (status == 404) return lowered.find("model") != std::string::npos ? LOCAL_MODEL_NOT_FOUND : LOCAL_CAPABILITY_MISMATCH;
  if (status == 408 || status == 429 || contains_any(lowered, {"busy", "queue"})) return LOCAL_BUSY;
  if (status == 413 || contains_any(lowered, {"context length", "context_length", "too many tokens"})) {
    return LOCAL_CONTEXT_LIMIT;
  }
  if (contains_any(lowered, {"out of memory", "cuda oom", "insufficient memory"})) return LOCAL_OUT_OF_MEMORY;
  if (status == 400 || status == 405 || status == 415 || status == 422) return LOCAL_CAPABILITY_MISMATCH;
  return LOCAL_RESPONSE_INVALID;
}

// The session options are built from the config_ member, because the parameter has already been
// moved from. This relies on config_ being declared before session_.
LocalHttpClient::LocalHttpClient(LocalProviderConfig config)
    : config_(std::move(config)), session_(session_options(config_)) {}

void LocalHttpClient::close() { session_.close(); }

// Both sides lose their joining slashes and one is put back: "/v1/" with "/chat/completions/"
// gives "/v1/chat/completions". The comparison includes the leading slash, so only whole path
// segments count as already present. A configured path keeps its trailing slash; the default
// suffix does not.
std::string LocalHttpClient::endpoint(std::string_view default_suffix) const {
  const std::string base = strip_trailing_slashes(config_.base_url());
  if (!config_.endpoint_path().empty()) {
    const std::string p = "/" + strip_leading_slashes(config_.endpoint_path());
    return ends_with(base, p) ? base : base + p;
  }
  const std::string s = strip_trailing_slashes(strip_leading_slashes(default_suffix));
  return ends_with(base, "/" + s) ? base : base + "/" + s;
}

LocalResponse LocalHttpClient::request(const LocalRequest& request) {
  const Secrets secrets = config_.secrets();
  http::Request r;
  r.method = request.method;
  r.url = http::requote_uri(request.url);
  r.timeouts = http::Timeouts{CONNECT_TIMEOUT_SEC, config_.timeout_sec()};
  r.follow_redirects = false;
  try {
    if (request.json_body) {
      r.body = http::json_body(*request.json_body);
      bool typed = false;
      // A Content-Type from the configuration wins; the JSON type is added only when there is
      // none.
      for (const auto& h : session_.options().default_headers) typed = typed || ascii_iequals(h.name, "Content-Type");
      if (!typed) r.headers.push_back({"Content-Type", "application/json"});
    }
  } catch (const std::invalid_argument&) {
    // What the HTTP layer refuses to send is a failed request.
    throw LocalProviderError(LOCAL_ENDPOINT_UNREACHABLE, REQUEST_FAILED_MESSAGE);
  }
  r.multipart = request.form;

  LocalResponse out;
  // Separates failures before the answer began, which get a transport code, from those in
  // mid-body, which are rethrown unchanged.
  bool head_seen = false;
  std::size_t limit = 0;
  r.on_head = [&](const http::Response& head) {
    head_seen = true;
    out.status = head.status;
    out.headers = head.headers;
    const bool success = head.status >= 200 && head.status < 300;
    limit = success ? (request.expect_audio ? AUDIO_RESPONSE_LIMIT : JSON_RESPONSE_LIMIT) : ERROR_RESPONSE_LIMIT;
    // An announced length over the bound fails before the body is read
    // (with a content encoding the length is not what is counted).
    auto length = head.header("Content-Length");
    if (length && !head.header("Content-Encoding")) {
      std::string digits = text::strip(*length);
      // At 19 digits the largest value is 9999999999999999999, which still fits 64 unsigned bits,
      // so stoull cannot overflow. A longer or malformed length is not judged here; the sink still
      // enforces the bound.
      bool numeric = !digits.empty() && digits.size() <= 19 &&
                     digits.find_first_not_of("0123456789") == std::string::npos;
      if (numeric && std::stoull(digits) > limit) throw too_large();
    }
  };
  r.sink = [&](std::string_view chunk) {
    if (chunk.empty()) return true;
    // Tested before appending, so the body never grows past the limit, and a body of exactly the
    // limit is accepted. The chunks are already decoded, which is what stops a small compressed
    // answer from expanding without end.
    if (out.body.size() + chunk.size() > limit) {
      out.body.clear();
      throw too_large();
    }
    out.body.append(chunk);
    return true;
  };

  try {
    session_.send(r);
  } catch (const http::FileReadError&) {
    // The user's own file failed, not the service.
    std::throw_with_nested(LocalProviderError(LOCAL_INPUT_INVALID, request.unreadable_file_message));
  } catch (const http::HttpError& e) {
    if (head_seen) throw;
    // No head has arrived, so the kind of error alone decides: a timeout, then an unreachable or
    // unintelligible service, then the general failure.
    if (e.kind == http::ErrorKind::Timeout) throw LocalProviderError(LOCAL_TIMEOUT, TIMEOUT_MESSAGE);
    if (e.kind == http::ErrorKind::Connect || e.kind == http::ErrorKind::Tls || e.unreadable_reply) {
      throw LocalProviderError(LOCAL_ENDPOINT_UNREACHABLE, UNREACHABLE_MESSAGE);
    }
    throw LocalProviderError(LOCAL_ENDPOINT_UNREACHABLE, REQUEST_FAILED_MESSAGE);
  }

  const long status = out.status;
  if (status >= 200 && status < 300) return out;
  // Cleaning comes before classification, so colour codes cannot split a marker word and a
  // credential that contains one cannot choose the code. Words beyond the first
  // MAX_USER_DETAIL_CHARS code points play no part.
  const std::string detail = plain_user_detail(RawBytes{std::move(out.body)}, secrets);
  if (status >= 300 && status < 400) {
    throw LocalProviderError(LOCAL_ENDPOINT_FORBIDDEN, REDIRECT_MESSAGE, detail, secrets, static_cast<int>(status));
  }
  throw LocalProviderError(error_code_for(status, detail), fmt::format("本地服务请求失败（HTTP {}）。", status), detail,
                           secrets, static_cast<int>(status));
}

json::Json LocalHttpClient::json(const LocalResponse& response) const {
  const Secrets secrets = config_.secrets();
  std::string_view body = response.body;
  // Just one mark is removed; a second one stays in the text and makes the parse fail.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  json::Json value;
  try {
    value = json::parse(body);
  } catch (const json::ParseError& e) {
    // Nesting beyond the reader's depth is no syntax fault: it stays the
    // unexpected failure it is.
    if (e.kind == json::ParseError::Kind::TooDeep) throw;
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, INVALID_JSON_MESSAGE, RawBytes{response.body}, secrets);
  }
  // The parsed value serves as the detail, so an array or number is shown as rewritten JSON, not
  // as the bytes received.
  if (!value.is_object()) throw LocalProviderError(LOCAL_RESPONSE_INVALID, JSON_NOT_OBJECT_MESSAGE, value, secrets);
  return value;
}

std::string LocalHttpClient::audio(LocalResponse&& response) const {
  if (response.body.empty()) throw LocalProviderError(LOCAL_RESPONSE_INVALID, EMPTY_AUDIO_MESSAGE);
  return std::move(response.body);
}

// The parameter hides the method of the same name, hence this->.
json::Json LocalHttpClient::request_json(const LocalRequest& request) { return json(this->request(request)); }

// Takes a copy so that the audio bound can be switched on without changing the caller's request.
std::string LocalHttpClient::request_audio(LocalRequest request) {
  request.expect_audio = true;
  return audio(this->request(request));
}

}  // namespace qvn::local_providers
