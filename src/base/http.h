// HTTP client over libcurl: a session (one reused handle, default headers),
// (connect, read) time-outs where read is the longest wait for the next
// bytes, redirects off unless asked, typed failures.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qvn::http {

struct Header {
  std::string name;
  std::string value;  // an empty value is sent as "Name;"
};
using Headers = std::vector<Header>;
using Query = std::vector<std::pair<std::string, std::string>>;  // repeated keys kept

struct Timeouts {
  double connect_seconds = 30;
  double read_seconds = 60;  // inactivity: longest wait for the next bytes
};

// One part of a multipart/form-data body; parts are sent in order.
struct Part {
  std::string name;
  std::string data;                      // used when file_path is empty
  std::string file_path;                 // streamed from disk when set
  std::optional<std::string> filename;   // defaults to the file's name
  std::optional<std::string> content_type;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Query query;
  Headers headers;  // added to (and overriding by name) the session's
  std::optional<std::string> body;
  std::vector<Part> multipart;
  std::optional<Timeouts> timeouts;
  bool follow_redirects = false;
  // 0: unlimited. A longer body fails with ErrorKind::TooLarge.
  std::size_t max_body_bytes = 0;
  // When set, the body is streamed here instead of into Response::body;
  // returning false aborts the transfer (ErrorKind::Aborted).
  std::function<bool(std::string_view chunk)> sink;
  // When set, called once with the status and headers of the final reply
  // before any of its body arrives; whatever it throws ends the exchange and
  // leaves send unchanged.
  std::function<void(const Response& head)> on_head;
};

struct Response {
  long status = 0;
  std::string reason;  // of the status line ("Not Found")
  Headers headers;  // in arrival order, names as sent
  std::string body;
  std::string url;  // the effective URL
  // First header with this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
  // Strict JSON reading of the body (throws json::ParseError).
  json::Json json() const;
};

enum class ErrorKind { Connect, Timeout, Tls, TooLarge, Aborted, Other };

struct HttpError : std::runtime_error {
  HttpError(ErrorKind kind, const std::string& message, bool unreadable_reply = false)
      : std::runtime_error(message), kind(kind), unreadable_reply(unreadable_reply) {}
  ErrorKind kind;
  // The request went out and what came back was no HTTP reply head (a
  // garbage status line); the kind stays as curl classes it.
  bool unreadable_reply = false;
};

// A file part that could not be opened, or not read to its end while the
// body went out: the sender's own file failed, not the exchange.
struct FileReadError : HttpError {
  FileReadError(const std::string& message, std::string path)
      : HttpError(ErrorKind::Other, message), path(std::move(path)) {}
  std::string path;
};

// A reply whose status is 400 to 599, as raise_for_status words it:
// "404 Client Error: Not Found for url: http://host/path".
struct StatusError : std::runtime_error {
  StatusError(long status, const std::string& message) : std::runtime_error(message), status(status) {}
  long status;
};

// Throws StatusError for a client or server error status; otherwise nothing.
void raise_for_status(const Response& response);

enum class ProxyMode {
  FromEnvironment,  // cloud calls: the usual *_proxy variables apply
  Off,              // local services: never a proxy, whatever the environment
};

// The body a requests-style client sends for a JSON value: one line,
// non-ASCII characters escaped. NaN or an infinity anywhere in it throws
// std::invalid_argument, as such a client refuses to send them.
std::string json_body(const json::Json& value);

struct SessionOptions {
  ProxyMode proxy = ProxyMode::FromEnvironment;
  Headers default_headers;
  Timeouts timeouts;
  // Trust this CA file instead of the system store. When empty and proxies
  // come from the environment, REQUESTS_CA_BUNDLE, then CURL_CA_BUNDLE, name it
  // (unless ca_from_environment is false: then the system store it is).
  std::string ca_file;
  bool ca_from_environment = true;
  // curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries: requests for
  // HOST:PORT go to the other address, still verified as HOST (tests).
  std::vector<std::string> connect_to;
  // Offer every content encoding curl can undo (unless a request names its
  // own Accept-Encoding), so body limits and sinks count decoded bytes.
  bool decode_any_encoding = false;
};

// Call once at start-up before any thread exists (idempotent).
void global_init();

class Session {
 public:
  explicit Session(SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Throws HttpError on transport failures; any HTTP status is a Response.
  // A file part that cannot be opened, or not read to its end, throws
  // FileReadError instead.
  // On a stop section's thread a recorded stop ends the exchange with
  // fatal::Interrupted (within a grace: a time-out once it has run out).
  Response send(const Request& request);
  Response get(const std::string& url, const Query& query = {}, const Headers& headers = {});
  Response post_json(const std::string& url, const json::Json& body, const Headers& headers = {});
  // Drops the connection pool; the session can still be used afterwards.
  void close();

  SessionOptions& options();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes a query component the way Python's urlencode does.
std::string url_encode(std::string_view s);

// A URL as requests re-quotes it before sending: escapes of unreserved
// characters decoded, then every byte outside the URL character set (space,
// control, non-ASCII, '"', '<', '>', '\\', '^', '`', '{', '|', '}')
// percent-encoded; '%' stays unless an escape is malformed ("%zz").
std::string requote_uri(std::string_view url);

}  // namespace qvn::http
