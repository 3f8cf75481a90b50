// Fake HTTP services for tests: a loopback server on an ephemeral port with
// scripted replies per route, a record of every request as it came off the
// wire, an HTTPS variant with a certificate made at test time, and a
// counting forward proxy.
//
// Requests pass through a small relay in front of cpp-httplib, so headers
// are recorded exactly as sent: arrival order, letter case, repetition and
// empty values. cpp-httplib on its own drops empty header values, percent-
// decodes header values and sorts headers by name. Over HTTPS the relay only
// sees cipher text, so there the recorded headers are cpp-httplib's
// (RecordedRequest::raw_headers is false).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace qvn::testing {

// One scripted answer.
struct Reply {
  int status = 200;
  http::Headers headers;  // "Content-Type" here replaces the default text/plain
  std::string body;
  double delay_before_head = 0;  // seconds before anything is sent
  // Body sent in pieces of drip_bytes with drip_interval seconds between
  // them (0: all at once).
  std::size_t drip_bytes = 0;
  double drip_interval = 0;
  // Transfer-Encoding: chunked instead of Content-Length.
  bool chunked = false;
  // Announce the whole body, send only this many bytes, then stall until the
  // client goes away or the server stops.
  std::optional<std::size_t> stall_after;
  // Announce the whole body, send only this many bytes, then close the
  // connection (a dropped download).
  std::optional<std::size_t> cut_after;
  // Close the connection without sending a byte.
  bool close_without_reply = false;

  static Reply text(std::string body, int status = 200);
  static Reply json(const json::Json& value, int status = 200);
  static Reply redirect(std::string location, int status = 302);
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  http::Headers headers;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target without the query
  std::string query_string;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  http::Headers headers;
  bool raw_headers = true;  // false: as cpp-httplib parsed them (HTTPS)
  std::string body;  // raw (empty for multipart over HTTPS: see parsed_parts)
  int remote_port = 0;
  std::vector<MultipartPart> parsed_parts;  // cpp-httplib's parse, without the raw body

  std::optional<std::string> header(std::string_view name) const;  // first, any case
  std::size_t header_count(std::string_view name) const;
  json::Json json() const;
  // Parts of a multipart/form-data body, in order (throws on a malformed body).
  std::vector<MultipartPart> multipart() const;
};

class FakeHttpServer {
 public:
  struct Options {
    bool https = false;
  };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" + path (https for the HTTPS variant).
  std::string url(std::string_view path = "/") const;
  // The certificate to trust (HTTPS variant): give it to SessionOptions::ca_file.
  std::string ca_file() const;

  // Routes are a method and a path ("*" matches any). Replies queued on a
  // route are used once each, in order; when the queue is empty the route's
  // handler answers, else its default reply. Anything else gets an empty
  // 200.
  void enqueue(const std::string& method, const std::string& path, Reply reply);
  void set_default(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  // Asked before a request body is read (method, target): a number n drops
  // the connection after n body bytes arrived, so the client sees its
  // upload cut off mid-body; the request is then not recorded.
  using BodyCut = std::function<std::optional<std::size_t>(const std::string& method, const std::string& target)>;
  void set_body_cut(BodyCut cut);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  RecordedRequest last_request() const;  // throws when there is none
  void clear_requests();
  // Largest number of requests that were being answered at the same time.
  int peak_in_flight() const;
  // Request heads that reached the socket, answered or not (CONNECT included).
  std::size_t heads_seen() const;
  // Waits until at least n requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t n, double timeout_seconds = 5) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A forward proxy stand-in: counts what it receives and answers every plain
// request with 200 "via proxy" (a proxied request arrives with an absolute
// URL as its target).
class CountingProxy {
 public:
  CountingProxy();
  std::string url() const { return server_.url(""); }
  std::size_t count() const { return server_.heads_seen(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeHttpServer server_;
};

// Percent-decoding of a query component ("+" is a space).
std::string url_decode(std::string_view s);
// "a=1&b=2&a=3" into ordered pairs; blank values kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace qvn::testing
