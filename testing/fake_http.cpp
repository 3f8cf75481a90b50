/*
 * Runs a scripted HTTP server on the loopback interface and records the requests that reach it.
 * Bytes enter through Relay, whose pump threads copy them to a cpp-httplib server on a second port
 * and, for plain HTTP, cut them into raw requests queued per connection. The cpp-httplib handlers
 * end in Impl::handle, which joins its request to the queued raw one by the relay's local port,
 * records it, lets pick choose a Reply and sends it, whole or in pieces. Impl::mutex guards the
 * routes, records and counters, while Relay has its own locks. Teardown first wakes sleeping
 * handlers, then stops the relay, then cpp-httplib.
 */
#include "testing/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <set>
#include <stdexcept>

#include <httplib.h>

#include "base/process.h"
#include "base/text.h"
#include "testing/temp_dir.h"

namespace qvn::testing {

namespace {

using text::ascii_iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives the first match, compared without regard to case, or null. The pointer goes into the
// caller's vector, so it holds only while that vector is alive and unchanged.
const http::Header* find(const http::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return &h;
  }
  return nullptr;
}

// Lines of a head ("Name: value", CRLF separated) into headers, in order.
http::Headers parse_header_lines(std::string_view text) {
  // Repeated names stay separate entries and an empty value is kept: "X-A:" becomes {"X-A", ""}.
  http::Headers out;
  while (!text.empty()) {
    auto eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    // Without a CRLF the rest of the text is the last line, and the view must become empty here or
    // the loop would not end.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
    if (line.empty()) continue;
    // A line that starts with a blank continues the previous header: "A: b" followed by " c" gives
    // A the value "b c". With no header before it, it is treated as an ordinary line.
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().value += ' ';
      out.back().value += trim(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return out;
}

// Turns off Nagle's algorithm, so small pieces, such as those of a dripped body, go out at once
// instead of being held back and merged.
void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A request as cut from the byte stream, with names, order and values of the headers as they
// arrived apart from trimmed blanks and joined continuation lines.
struct RawHead {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
};

// Splits the client's byte stream into requests (head and Content-Length
// body). A chunked request body ends the recording for that
// connection (the relay keeps forwarding).
class HeadParser {
 public:
  bool enabled = true;

  // Takes the stream in pieces of any size and appends each finished request to out. For a POST
  // with Content-Length 5, a first piece ending in "hel" sets body_left_ to 5, takes 3 and leaves
  // 2; the next piece "lo" brings it to 0 and only then is the request pushed.
  void feed(std::string_view data, std::vector<RawHead>& out) {
    if (!enabled) return;
    pending_.append(data);
    std::size_t pos = 0;
    while (enabled) {
      // A pending body must be consumed before looking for a head, since body bytes may themselves
      // contain an empty line.
      if (body_left_ > 0) {
        std::size_t take = std::min(body_left_, pending_.size() - pos);
        current_.body.append(pending_, pos, take);
        pos += take;
        body_left_ -= take;
        if (body_left_ > 0) break;
        out.push_back(std::move(current_));
        continue;
      }
      while (pending_.compare(pos, 2, "\r\n") == 0) pos += 2;
      auto end = pending_.find("\r\n\r\n", pos);
      if (end == std::string::npos) break;
      // The view points into pending_, so parse copies what it keeps, and the consumed bytes are
      // erased only after the loop.
      parse(std::string_view(pending_).substr(pos, end - pos), out);
      pos = end + 4;
    }
    pending_.erase(0, std::min(pos, pending_.size()));
    // More than 1 MiB waiting with no body expected means a head without an end, so recording
    // stops instead of buffering without limit.
    if (pending_.size() > (1u << 20) && body_left_ == 0) enabled = false;
  }

 private:
  void parse(std::string_view head, std::vector<RawHead>& out) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    RawHead raw;
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    // A request line needs two distinct spaces. In "GET /x?a=1 HTTP/1.1" they are at 3 and 10,
    // which makes the target the 6 characters from position 4.
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      enabled = false;
      return;
    }
    raw.method = std::string(line.substr(0, sp1));
    raw.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (eol != std::string_view::npos) raw.headers = parse_header_lines(head.substr(eol + 2));
    // The end of such a body cannot be found by counting, so parsing stops after this request. Its
    // head is still passed on, with an empty body.
    if (find(raw.headers, "Transfer-Encoding")) {
      enabled = false;
    } else if (const auto* length = find(raw.headers, "Content-Length")) {
      try {
        // stoull throws on text that is not a number or is too large; the catch then ends the
        // recording, because the start of the next request is no longer known.
        body_left_ = std::stoull(length->value);
      } catch (...) {
        enabled = false;
      }
    }
    if (body_left_ > 0) {
      current_ = std::move(raw);  // complete once its body is in
    } else {
      out.push_back(std::move(raw));
    }
  }

  std::string pending_;
  std::size_t body_left_ = 0;
  RawHead current_;
};

// The public socket: accepts each client connection and pumps its bytes to
// and from cpp-httplib's own (private) port, noting the request heads.
class Relay {
 public:
  // Shared between its pump thread and the cpp-httplib workers that call kill and is_closed, and
  // held by shared_ptr so that it outlives its entry in conns_. Only the pump closes the
  // descriptors.
  struct Conn {
    std::mutex mutex;  // guards the descriptors against close/shutdown races
    int client = -1;
    int upstream = -1;
    // Atomic because a cpp-httplib worker sets it while the pump thread reads it.
    std::atomic<bool> killed{false};
    std::atomic<bool> closed{false};
    // Used by the pump thread alone once that thread has started, so it needs no lock.
    HeadParser parser;
    std::deque<RawHead> heads;  // guarded by Relay::mutex_
  };

  // With capture off, as for HTTPS, the parsers ignore their input: heads_seen stays 0 and
  // take_head finds nothing.
  Relay(int upstream_port, bool capture) : upstream_port_(upstream_port), capture_(capture) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake http: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname below reads back which it was.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("fake http: bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake http: pipe failed");
    // Started last, because accept_loop uses the listening socket and the wake pipe as soon as it
    // runs.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Relay() { stop(); }

  int port() const { return port_; }
  std::size_t heads_seen() const { return heads_seen_.load(); }

  void stop() {
    // Impl's destructor calls stop and ~Relay calls it again; the exchange makes the second call
    // do nothing.
    if (stopped_.exchange(true)) return;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    // Once the acceptor has ended, no connection or thread can be added, so threads_ can be walked
    // below without a lock.
    acceptor_.join();
    std::vector<std::shared_ptr<Conn>> conns;
    {
      // The connections are copied out so that mutex_ is free during the joins: each pump takes it
      // to erase its own entry, and holding it here would deadlock.
      std::lock_guard lock(mutex_);
      for (auto& [port, conn] : conns_) conns.push_back(conn);
    }
    // Shutting the sockets down wakes pumps blocked in poll or send; without it the joins could
    // wait for as long as a client stays connected.
    for (auto& conn : conns) shut(*conn);
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // The head of the next request cpp-httplib reads on the connection whose
  // relay side has this local port.
  std::optional<RawHead> take_head(int upstream_local_port, const std::string& target) {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(upstream_local_port);
    if (it == conns_.end() || it->second->heads.empty()) return std::nullopt;
    RawHead head = std::move(it->second->heads.front());
    it->second->heads.pop_front();
    if (head.target != target) return std::nullopt;
    return head;
  }

  // Drops the client's connection before anything of the answer is passed on.
  void kill(int upstream_local_port) {
    auto conn = find_conn(upstream_local_port);
    if (!conn) return;
    // Set before the shutdown, so a pump that has just received bytes from either side drops them
    // instead of passing them on.
    conn->killed = true;
    std::lock_guard lock(conn->mutex);
    // Only shut down here, not closed: the pump still uses the descriptor and closes it itself.
    // The lock and the -1 mark keep this from hitting a number the system has since reused.
    if (conn->client >= 0) ::shutdown(conn->client, SHUT_RDWR);
  }

  bool is_closed(int upstream_local_port) {
    auto conn = find_conn(upstream_local_port);
    // A connection that has left the map counts as closed too, since pump erases its entry when it
    // ends.
    return !conn || conn->closed.load();
  }

 private:
  std::shared_ptr<Conn> find_conn(int port) {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(port);
    return it == conns_.end() ? nullptr : it->second;
  }

  static void shut(Conn& conn) {
    std::lock_guard lock(conn.mutex);
    if (conn.client >= 0) ::shutdown(conn.client, SHUT_RDWR);
    if (conn.upstream >= 0) ::shutdown(conn.upstream, SHUT_RDWR);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // A byte in the wake pipe ends the loop, even when a client is waiting at the same moment.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (upstream >= 0) ::close(upstream);
        ::close(client);
        continue;
      }
      set_nodelay(client);
      set_nodelay(upstream);
      socklen_t len = sizeof addr;
      ::getsockname(upstream, reinterpret_cast<sockaddr*>(&addr), &len);
      // The local port of the upstream socket is the key of the connection, because cpp-httplib
      // sees the same number as the request's remote_port.
      int local_port = ntohs(addr.sin_port);
      auto conn = std::make_shared<Conn>();
      conn->client = client;
      conn->upstream = upstream;
      conn->parser.enabled = capture_;
      {
        std::lock_guard lock(mutex_);
        // Registered before the pump starts, so no request can reach a handler while its
        // connection cannot be found.
        conns_[local_port] = conn;
      }
      threads_.emplace_back([this, conn, local_port] { pump(conn, local_port); });
    }
  }

  void pump(std::shared_ptr<Conn> conn, int local_port) {
    std::vector<char> buf(65536);
    std::vector<RawHead> heads;
    for (;;) {
      pollfd fds[2] = {{conn->client, POLLIN, 0}, {conn->upstream, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      // Any event counts, hang-up and error included; recv then returns 0 or less and ends the
      // loop. The end of either side ends both directions.
      if (fds[0].revents) {
        ssize_t n = ::recv(conn->client, buf.data(), buf.size(), 0);
        if (n <= 0 || conn->killed) break;
        heads.clear();
        conn->parser.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), heads);
        if (!heads.empty()) {
          // Noted before the bytes go on, so the handler always finds them.
          std::lock_guard lock(mutex_);
          heads_seen_ += heads.size();
          for (auto& h : heads) conn->heads.push_back(std::move(h));
        }
        if (!send_all(conn->upstream, buf.data(), static_cast<std::size_t>(n))) break;
      }
      if (fds[1].revents) {
        ssize_t n = ::recv(conn->upstream, buf.data(), buf.size(), 0);
        if (n <= 0 || conn->killed) break;
        if (!send_all(conn->client, buf.data(), static_cast<std::size_t>(n))) break;
      }
    }
    {
      // The lock makes closing and marking with -1 one step for kill and shut. It is released
      // before mutex_ is taken, so the two locks are not held together.
      std::lock_guard lock(conn->mutex);
      ::close(conn->client);
      ::close(conn->upstream);
      conn->client = conn->upstream = -1;
    }
    conn->closed = true;
    std::lock_guard lock(mutex_);
    auto it = conns_.find(local_port);
    // Once the upstream socket is closed its port may already serve a newer connection, whose
    // entry replaced this one; comparing the pointers keeps that entry.
    if (it != conns_.end() && it->second == conn) conns_.erase(it);
  }

  int upstream_port_;
  bool capture_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> heads_seen_{0};
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // touched by the acceptor, then by stop()
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Conn>> conns_;
};

struct CertFiles {
  std::string cert;
  std::string key;
};

// One self-signed certificate (for 127.0.0.1 and localhost) per test process.
const CertFiles& test_certificate() {
  // Declared before files, so the directory is created before openssl writes into it and is
  // destroyed after files.
  static TempDir dir("qvn-fake-tls-");
  // Initialised once even with several threads calling. If openssl fails, the exception leaves it
  // uninitialised and the next call tries again.
  static CertFiles files = [] {
    CertFiles f{(dir / "cert.pem").string(), (dir / "key.pem").string()};
    auto result = proc::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f.key, "-out", f.cert,
                             "-days", "2", "-subj", "/CN=localhost", "-addext",
                             "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (!result.ok()) throw std::runtime_error("openssl could not make a certificate: " + result.output);
    return f;
  }();
  return files;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string url_decode(std::string_view s) {
  // Example: "a%2Bb+c" becomes "a+b c", since 2 * 16 + 11 = 43 is the code of "+". An incomplete
  // or non-hex escape such as "%zz" stays as it is.
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    // Splitting comes before decoding, so an encoded "&" or "=" stays part of its name or value.
    // "a=1&&k=x=y" gives {a, 1} and {k, x=y}: empty items are skipped and only the first "="
    // separates.
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(url_decode(item), "");
    } else {
      out.emplace_back(url_decode(item.substr(0, eq)), url_decode(item.substr(eq + 1)));
    }
  }
  return out;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::json(const json::Json& value, int status) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::dumps(value);
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // An absent header gives nullopt, while one sent with an empty value gives an empty string.
  if (const auto* h = find(headers, name)) return h->value;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const http::Header& h) { return ascii_iequals(h.name, name); }));
}

json::Json RecordedRequest::json() const { return json::parse(body); }

namespace {

// The value of a parameter (name="value" or name=value) in a header value.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  std::size_t pos = 0;
  // The text before the first semicolon is the main value and is not searched. In form-data;
  // name="f"; filename="a.txt" the search for filename tries name="f" first, then returns a.txt.
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = trim(value.substr(pos));
    // The length test comes first so that the character after the name exists. Requiring "=" right
    // there rejects longer names that merely begin the same way.
    if (rest.size() <= name.size() || !ascii_iequals(rest.substr(0, name.size()), name) || rest[name.size()] != '=') {
      continue;
    }
    rest.remove_prefix(name.size() + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::string out;
      for (std::size_t i = 1; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          out += rest[++i];
        } else if (rest[i] == '"') {
          return out;
        } else {
          out += rest[i];
        }
      }
      return out;
    }
    return std::string(trim(rest.substr(0, rest.find(';'))));
  }
  return std::nullopt;
}

}  // namespace

std::vector<MultipartPart> RecordedRequest::multipart() const {
  // Over HTTPS only cpp-httplib's parse exists. Those parts carry name, filename, content type and
  // data, but their headers list is empty.
  if (body.empty() && !parsed_parts.empty()) return parsed_parts;
  auto type = header("Content-Type");
  auto boundary = type ? header_param(*type, "boundary") : std::nullopt;
  if (!boundary) throw std::runtime_error("not a multipart body");
  // In the body each boundary is preceded by two dashes, and the last one is also followed by two.
  // Text before the first boundary is ignored.
  std::string delim = "--" + *boundary;
  std::vector<MultipartPart> parts;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) throw std::runtime_error("multipart boundary not found");
  pos += delim.size();
  for (;;) {
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) throw std::runtime_error("malformed multipart body");
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) throw std::runtime_error("malformed multipart part head");
    // The CRLF before a boundary belongs to the boundary, not to the data. An empty part thus has
    // next equal to head_end + 4 and a data length of 0.
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) throw std::runtime_error("unterminated multipart part");
    MultipartPart part;
    part.headers = parse_header_lines(std::string_view(body).substr(pos, head_end - pos));
    if (const auto* d = find(part.headers, "Content-Disposition")) {
      part.name = header_param(d->value, "name").value_or("");
      part.filename = header_param(d->value, "filename");
    }
    if (const auto* t = find(part.headers, "Content-Type")) part.content_type = t->value;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Moves past the CRLF and the boundary, so each round starts right behind a boundary, where
    // either "--" or CRLF must follow.
    pos = next + 2 + delim.size();
  }
}

// ---------------------------------------------------------------------------

struct FakeHttpServer::Impl {
  // What one method and path pair answers with; pick tries the queue, then the handler, then the
  // fallback.
  struct Route {
    std::deque<Reply> queue;
    std::optional<Reply> fallback;
    Handler handler;
  };

  Options options;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<Relay> relay;
  std::thread listener;

  // Guards the fields below up to peak. It is not recursive, so user callbacks have to run without
  // it.
  mutable std::mutex mutex;
  // Signalled for each new record and on stopping; waiters test their own condition, so a wake-up
  // meant for another does no harm.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> records;
  BodyCut cut;
  int in_flight = 0;
  int peak = 0;

  explicit Impl(Options o) : options(o) {
    if (options.https) {
      const auto& cert = test_certificate();
      server = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
    } else {
      server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) throw std::runtime_error("fake http: server set-up failed");
    // cpp-httplib keeps a worker busy for as long as a connection stays open, so 32 limits how
    // many connections are served at once. The server takes ownership of the pool.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server->set_tcp_nodelay(true);
    // A high limit, so that a client's persistent connection is not ended by the server after a
    // few requests.
    server->set_keep_alive_max_count(100000);
    server->set_payload_max_length(1ull << 32);
    // GET and OPTIONS arrive with the body already read by cpp-httplib, while the methods using
    // the other lambda read it themselves, which is what allows an upload to be cut midway.
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, req.body, {}); };
    auto reading = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& read) {
      std::string body;
      std::vector<MultipartPart> parts;
      if (req.is_multipart_form_data()) {
        // cpp-httplib only hands these out parsed; the relay has the raw bytes.
        read(
            [&](const httplib::MultipartFormData& file) {
              MultipartPart part;
              part.name = file.name;
              if (!file.filename.empty()) part.filename = file.filename;
              if (!file.content_type.empty()) part.content_type = file.content_type;
              parts.push_back(std::move(part));
              return true;
            },
            [&](const char* data, std::size_t n) {
              parts.back().data.append(data, n);
              return true;
            });
      } else {
        std::optional<std::size_t> cut_after;
        // The callback runs on a copy, outside the mutex, so it may call back into this server.
        if (BodyCut cut = body_cut()) cut_after = cut(req.method, req.target);
        bool whole = read([&](const char* data, std::size_t n) {
          body.append(data, n);
          // Returning false stops the reading. Data comes in blocks, so body may already be longer
          // than the limit when this happens.
          return !cut_after || body.size() < *cut_after;
        });
        // The size test also covers a limit of 0 with an empty body, where the lambda above may
        // not have run. An upload shorter than the limit, say 40 bytes with a limit of 100, goes
        // on to handle as usual.
        if (cut_after && (!whole || body.size() >= *cut_after)) {
          relay->kill(req.remote_port);
          res.status = 500;
          return;
        }
      }
      handle(req, res, body, std::move(parts));
    };
    server->Get(".*", plain);
    server->Options(".*", plain);
    server->Post(".*", reading);
    server->Put(".*", reading);
    server->Patch(".*", reading);
    server->Delete(".*", reading);

    int upstream = server->bind_to_any_port("127.0.0.1");
    if (upstream <= 0) throw std::runtime_error("fake http: no port");
    listener = std::thread([this] { server->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Created once cpp-httplib's port is known. Clients are given the relay's port, so requests
    // start to arrive only after this point.
    relay = std::make_unique<Relay>(upstream, !options.https);
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      // Must come before the joins below: handlers sleeping in nap would otherwise hold their
      // workers until their delays ran out.
      stopping = true;
    }
    changed.notify_all();
    // Closes the connections to cpp-httplib as well, which releases workers waiting on idle ones.
    // The relay object itself remains until after listener.join, as handlers may still call it.
    relay->stop();
    server->stop();
    listener.join();
  }

  BodyCut body_cut() {
    std::lock_guard lock(mutex);
    return cut;
  }

  // Sleeps, but wakes up when the server stops; false then.
  bool nap(double seconds) {
    std::unique_lock lock(mutex);
    // wait_for returns the value of stopping, so a full sleep gives true and a shutdown false.
    return !changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping; });
  }

  // Must run exactly once for each request counted in handle, on each way out; for a streamed
  // reply it runs when cpp-httplib releases the content provider.
  void leave() {
    std::lock_guard lock(mutex);
    --in_flight;
  }

  Reply pick(const RecordedRequest& rec) {
    std::unique_lock lock(mutex);
    // From most to least specific. A route that has nothing left to give is passed over: after its
    // single queued reply, GET /a falls through to a "*", "*" default.
    const std::pair<std::string, std::string> keys[] = {
        {rec.method, rec.path}, {rec.method, "*"}, {"*", rec.path}, {"*", "*"}};
    for (const auto& key : keys) {
      auto it = routes.find(key);
      if (it == routes.end()) continue;
      Route& route = it->second;
      if (!route.queue.empty()) {
        Reply r = std::move(route.queue.front());
        route.queue.pop_front();
        return r;
      }
      if (route.handler) {
        Handler h = route.handler;
        // The handler runs on a copy without the lock, so it can queue replies or read the
        // records, and other requests go on meanwhile.
        lock.unlock();
        try {
          return h(rec);
        } catch (const std::exception& e) {
          return Reply::text(std::string("fake handler failed: ") + e.what(), 500);
        }
      }
      // Copied, not moved, because the default serves any number of requests.
      if (route.fallback) return *route.fallback;
    }
    return Reply{};
  }

  void handle(const httplib::Request& req, httplib::Response& res, const std::string& body,
              std::vector<MultipartPart> parts) {
    // Scripted replies answer a Range header themselves: keep httplib from
    // slicing their bodies (or turning them into 416). The request is
    // httplib's own non-const object, handed over as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    auto q = req.target.find('?');
    rec.path = req.target.substr(0, q);
    if (q != std::string::npos) rec.query_string = req.target.substr(q + 1);
    rec.query = parse_query(rec.query_string);
    rec.body = body;
    rec.remote_port = req.remote_port;
    // The relay queues the request before forwarding its last bytes, so over plain HTTP it is
    // normally there by now; its raw headers and body replace cpp-httplib's.
    if (auto head = relay->take_head(req.remote_port, req.target)) {
      rec.headers = std::move(head->headers);
      rec.body = std::move(head->body);
    } else {
      rec.parsed_parts = std::move(parts);
      rec.raw_headers = false;
      // cpp-httplib adds these entries to the request headers itself; the client did not send
      // them.
      static const std::set<std::string> pseudo = {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR", "REMOTE_PORT"};
      for (const auto& [k, v] : req.headers) {
        if (!pseudo.count(k)) rec.headers.push_back({k, v});
      }
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply is chosen, so wait_for_requests can return while the answer is
      // still delayed or stalled. A copy is stored because pick still needs rec.
      records.push_back(rec);
      peak = std::max(peak, ++in_flight);
    }
    changed.notify_all();

    Reply reply = pick(rec);
    if (reply.close_without_reply) {
      relay->kill(req.remote_port);
      // Does not reach the client, whose connection has just been dropped.
      res.status = 500;
      leave();
      return;
    }
    if (reply.delay_before_head > 0 && !nap(reply.delay_before_head)) {
      relay->kill(req.remote_port);
      leave();
      return;
    }
    res.status = reply.status;
    std::string content_type = "text/plain";
    for (const auto& h : reply.headers) {
      // Held back from the header list because the content setters below write Content-Type
      // themselves. If a reply lists it twice, the last one counts.
      if (ascii_iequals(h.name, "Content-Type")) {
        content_type = h.value;
      } else {
        res.set_header(h.name, h.value);
      }
    }
    // A drip_interval alone does not count: without drip_bytes or one of the other settings the
    // body goes out in one go.
    bool streamed = reply.drip_bytes > 0 || reply.chunked || reply.stall_after.has_value() || reply.cut_after.has_value();
    if (!streamed) {
      res.set_content(reply.body, content_type);
      leave();
      return;
    }

    // cpp-httplib calls the provider after handle has returned, so the reply must live on the
    // heap, shared by the lambdas.
    auto state = std::make_shared<Reply>(std::move(reply));
    int port = req.remote_port;
    // Next piece of the body at offset; false ends the exchange.
    auto piece = [this, state, port](std::size_t offset, httplib::DataSink& sink) {
      const std::string& data = state->body;
      if (state->stall_after && offset >= *state->stall_after) {
        // Checks every 10 ms whether the client has gone; a stopping server ends the wait through
        // nap.
        while (!relay->is_closed(port)) {
          if (!nap(0.01)) break;
        }
        return false;
      }
      if (state->cut_after && offset >= *state->cut_after) return false;  // httplib drops the connection
      std::size_t n = data.size() - offset;
      if (state->drip_bytes > 0) n = std::min(n, state->drip_bytes);
      // The early returns above guarantee that offset is below both marks, so these unsigned
      // subtractions cannot wrap.
      if (state->stall_after) n = std::min(n, *state->stall_after - offset);
      if (state->cut_after) n = std::min(n, *state->cut_after - offset);
      // There is no pause before the first piece, so the interval lies only between pieces.
      if (offset > 0 && state->drip_interval > 0 && !nap(state->drip_interval)) return false;
      return sink.write(data.data() + offset, n);
    };
    auto done = [this](bool) { leave(); };
    if (state->chunked) {
      res.set_chunked_content_provider(
          content_type,
          [state, piece](std::size_t offset, httplib::DataSink& sink) {
            // Tested before piece, so a stall or cut mark at or beyond the end of the body has no
            // effect and the final chunk is sent.
            if (offset >= state->body.size()) {
              sink.done();
              return true;
            }
            return piece(offset, sink);
          },
          done);
    } else {
      res.set_content_provider(
          state->body.size(), content_type,
          [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return piece(offset, sink); }, done);
    }
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}
FakeHttpServer::FakeHttpServer(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
FakeHttpServer::~FakeHttpServer() = default;

// The relay's port, not cpp-httplib's: a client going straight to the latter would bypass the
// recording.
int FakeHttpServer::port() const { return impl_->relay->port(); }

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(impl_->options.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::string FakeHttpServer::ca_file() const {
  if (!impl_->options.https) return "";
  // The certificate is self-signed, so it serves as its own trust anchor.
  return test_certificate().cert;
}

void FakeHttpServer::enqueue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  // The index operator creates the route on first use, so replies, handler and default can be set
  // in any order. Queued replies add up, whereas on and set_default replace the earlier setting.
  impl_->routes[{method, path}].queue.push_back(std::move(reply));
}

void FakeHttpServer::set_default(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}].fallback = std::move(reply);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}].handler = std::move(handler);
}

void FakeHttpServer::set_body_cut(BodyCut cut) {
  std::lock_guard lock(impl_->mutex);
  impl_->cut = std::move(cut);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

RecordedRequest FakeHttpServer::last_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->records.empty()) throw std::runtime_error("the fake server received no request");
  // Returns a copy made under the lock, as a new request may move the stored records at any time.
  return impl_->records.back();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
  // Requests still being answered keep counting: with two in flight the peak restarts at 2, not 0.
  impl_->peak = impl_->in_flight;
}

int FakeHttpServer::peak_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak;
}

std::size_t FakeHttpServer::heads_seen() const { return impl_->relay->heads_seen(); }

bool FakeHttpServer::wait_for_requests(std::size_t n, double timeout_seconds) const {
  std::unique_lock lock(impl_->mutex);
  // Returns at once if enough records exist, and releases the mutex while waiting so that handle
  // can add more. Records removed by clear_requests no longer count towards n.
  return impl_->changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                 [&] { return impl_->records.size() >= n; });
}

// The wildcards are needed because a proxied request has an absolute URL as its path, which
// differs with each destination.
CountingProxy::CountingProxy() { server_.set_default("*", "*", Reply::text("via proxy")); }

}  // namespace qvn::testing
