#include "base/http.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <unicode/uchar.h>

#include "base/fatal_signal.h"
#include "base/paths.h"
#include "base/text.h"

namespace qvn::http {

namespace {

using namespace std::string_view_literals;
using SteadyClock = std::chrono::steady_clock;

using text::ascii_iequals;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

const Header* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return &h;
  }
  return nullptr;
}

// Header text goes on the wire as is, so anything that could end a line (and
// smuggle in another header or request) is refused. The value stays out of
// the message: it may be a credential.
void check_header(const Header& h) {
  bool bad = h.name.empty() || h.name.find_first_of(":\r\n \t"sv) != std::string::npos ||
             h.name.find('\0') != std::string::npos ||
             h.value.find_first_of("\r\n"sv) != std::string::npos ||
             h.value.find('\0') != std::string::npos;
  if (bad) throw HttpError(ErrorKind::Other, fmt::format("Invalid character in header: {}", h.name));
}

void check_method(const std::string& method) {
  bool ok = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
  if (!ok) throw HttpError(ErrorKind::Other, fmt::format("Invalid HTTP method: {}", method));
}

// Default headers first, then the request's; a request header replaces every
// default of the same name.
Headers merge_headers(const Headers& defaults, const Headers& overrides) {
  Headers out;
  for (const auto& h : defaults) {
    if (!find_header(overrides, h.name)) out.push_back(h);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::string with_query(const std::string& url, const Query& query) {
  if (query.empty()) return url;
  std::string encoded;
  for (const auto& [k, v] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += url_encode(k);
    encoded += '=';
    encoded += url_encode(v);
  }
  std::string base = url;
  std::string fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  auto qmark = base.find('?');
  if (qmark == std::string::npos) {
    base += '?';
  } else if (qmark + 1 < base.size()) {
    base += '&';
  }
  return base + encoded + fragment;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PROXY:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::TooLarge;
    default:
      return ErrorKind::Other;
  }
}

std::string format_seconds(double s) { return fmt::format("{:g}", s); }

// The URL as error messages show it: no user information, query or
// fragment, where credentials tend to travel.
std::string url_for_message(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme = url.find("://");
  std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.find('@', host_start);
  auto slash = url.find('/', host_start);
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    return std::string(url.substr(0, host_start)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

// Connections get close-on-exec from the start, so a child started by
// another thread never inherits one.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::set<int> open_socket_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  int self = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd != self && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// curl_multi_init makes a wake-up socket pair without close-on-exec; mark it.
CURLM* new_multi() {
  auto before = open_socket_fds();
  CURLM* multi = curl_multi_init();
  if (!multi) throw HttpError(ErrorKind::Other, "curl_multi_init failed");
  for (int fd : open_socket_fds()) {
    if (before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

// State of one exchange, shared with the libcurl callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
  bool head_only = false;
  double read_seconds = 0;  // <= 0: no inactivity limit
  bool connected = false;
  // A request went out and no head has come back for it yet.
  bool awaiting_head = false;
  // curl was about to send the request again on a new connection.
  bool resent = false;
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  long head_status = 0;
  std::size_t received = 0;
  bool too_large = false;
  bool refused = false;
  bool timed_out = false;
  fatal::Cut cut = fatal::Cut::None;  // a recorded stop ended the exchange
  std::exception_ptr sink_error;

  void touch() { last_activity = SteadyClock::now(); }

  bool cut_short() {
    cut = fatal::cut_now();
    return cut != fatal::Cut::None;
  }

  bool idle_too_long() const {
    if (!connected || read_seconds <= 0) return false;
    std::chrono::duration<double> idle = SteadyClock::now() - last_activity;
    return idle.count() >= read_seconds;
  }

  // Milliseconds the event loop may sleep before the watchdog must look again.
  long wait_ms() const {
    if (!connected || read_seconds <= 0) return 200;
    std::chrono::duration<double> idle = SteadyClock::now() - last_activity;
    double left = read_seconds - idle.count();
    long ms = static_cast<long>(std::ceil(left * 1000.0));
    return std::clamp(ms, 1L, 200L);
  }

  // A head is final unless a redirect is about to be followed (or it is 1xx).
  bool head_is_final() const {
    if (head_status < 200) return false;
    if (request->follow_redirects && head_status >= 300 && head_status < 400 &&
        find_header(response->headers, "Location")) {
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->touch();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Headers& headers = t->response->headers;
  if (starts_with_ci(line, "HTTP/")) {
    t->awaiting_head = false;
    // A new head (1xx, or a redirect being followed): only the last one counts.
    headers.clear();
    t->response->body.clear();
    t->received = 0;
    t->head_status = 0;
    t->response->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t->head_status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      auto reason = line.find(' ', sp + 1);
      if (reason != std::string_view::npos) t->response->reason = trim_ows(line.substr(reason + 1));
    }
    return n;
  }
  if (line.empty()) {
    if (!t->head_is_final()) return n;
    if (t->request->on_head) {
      t->response->status = t->head_status;
      try {
        t->request->on_head(*t->response);
      } catch (...) {
        t->sink_error = std::current_exception();
        return 0;
      }
    }
    if (t->head_only || t->request->max_body_bytes == 0) return n;
    // An announced length over the limit fails before any body is read. With
    // a content encoding the length is not what the receiver would count.
    const Header* length = find_header(headers, "Content-Length");
    if (length && !find_header(headers, "Content-Encoding")) {
      std::string digits(trim_ows(length->value));
      char* end = nullptr;
      unsigned long long announced = std::strtoull(digits.c_str(), &end, 10);
      if (!digits.empty() && end && *end == '\0' && announced > t->request->max_body_bytes) {
        t->too_large = true;
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // Obsolete line folding: part of the previous header's value.
    headers.back().value += ' ';
    headers.back().value += trim_ows(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->touch();
  if (n == 0) return 0;
  std::size_t limit = t->request->max_body_bytes;
  if (limit != 0 && t->received + n > limit) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->request->sink) {
    try {
      if (!t->request->sink(std::string_view(data, n))) {
        t->refused = true;
        return 0;
      }
    } catch (...) {
      t->sink_error = std::current_exception();
      return 0;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->touch();
  }
  if (t->idle_too_long()) {
    t->timed_out = true;
    return 1;
  }
  return t->cut_short() ? 1 : 0;
}

// Called once the connection (TLS included) is up: the read watchdog starts.
// A second call before any head came back is curl re-sending the request
// after a kept connection closed without a reply: the server may have
// acted on it, so the exchange fails instead.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->awaiting_head) {
    t->resent = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->awaiting_head = true;
  t->connected = true;
  t->touch();
  return CURL_PREREQFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) throw HttpError(ErrorKind::Other, "out of memory for a curl list");
  (void)list.release();
  list.reset(next);
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// A file part's bytes, read by our own callbacks from a descriptor opened
// when the request is set up: curl reading the file itself would make a
// failed read look like a failed exchange.
struct FileSource {
  std::string path;
  int fd = -1;
  curl_off_t size = -1;  // a regular file's size; -1: read to the end
  curl_off_t offset = 0;
  int error = 0;             // errno of a failed read
  bool ended_early = false;  // the end came before `size`

  explicit FileSource(std::string p) : path(std::move(p)) {}
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
};

std::unique_ptr<FileSource> open_file_part(const std::string& path) {
  auto source = std::make_unique<FileSource>(path);
  source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (source->fd < 0 || ::fstat(source->fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    throw FileReadError(fmt::format("Cannot read the file {}", path), path);
  }
  // Other kinds (a pipe, a device) have no size known beforehand: sent
  // chunked, to their end.
  if (S_ISREG(st.st_mode)) source->size = st.st_size;
  return source;
}

size_t read_file_part(char* buffer, size_t size, size_t count, void* user) {
  auto* f = static_cast<FileSource*>(user);
  std::size_t want = size * count;
  if (f->size >= 0) {
    // Never past the size announced in the framing, should the file grow.
    if (f->offset >= f->size) return 0;
    want = static_cast<std::size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(want), f->size - f->offset));
  }
  // The buffer is filled up to the end of the file, as fread did: a pipe
  // goes out in whole buffers too.
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(f->fd, buffer + got, want - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0) {
      f->error = errno;
      return CURL_READFUNC_ABORT;
    } else {
      break;
    }
  }
  f->offset += static_cast<curl_off_t>(got);
  if (got < want && f->size >= 0) {
    f->ended_early = true;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// For curl to rewind a regular file when it must send the body again.
int seek_file_part(void* user, curl_off_t offset, int origin) {
  auto* f = static_cast<FileSource*>(user);
  const off_t at = ::lseek(f->fd, static_cast<off_t>(offset), origin);
  if (at < 0) return CURL_SEEKFUNC_CANTSEEK;
  f->offset = at;
  return CURL_SEEKFUNC_OK;
}

// The type curl gives a file part that names none: by the extension of its
// file name, else of its path, else application/octet-stream.
const char* guessed_file_type(std::string_view filename, std::string_view path) {
  static constexpr std::pair<std::string_view, const char*> types[] = {
      {".gif", "image/gif"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},   {".txt", "text/plain"},      {".htm", "text/html"},   {".html", "text/html"},
      {".pdf", "application/pdf"}, {".xml", "application/xml"},
  };
  for (std::string_view name : {filename, path}) {
    for (const auto& [extension, type] : types) {
      if (name.size() >= extension.size() && ascii_iequals(name.substr(name.size() - extension.size()), extension)) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

void set(CURL* easy, CURLoption option, auto value) {
  CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) {
    throw HttpError(ErrorKind::Other, fmt::format("curl option {} refused: {}", static_cast<int>(option),
                                                  curl_easy_strerror(rc)));
  }
}

// A recorded stop ends a transfer on its section's thread with Interrupted;
// once a clean-up's grace has run out, with a time-out.
[[noreturn]] void throw_cut(fatal::Cut cut, const std::string& url) {
  if (cut == fatal::Cut::Stop) throw fatal::Interrupted{fatal::pending_stop()};
  throw HttpError(ErrorKind::Timeout, fmt::format("Stopping: no time left for {}", url_for_message(url)));
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  if (const Header* h = find_header(headers, name)) return h->value;
  return std::nullopt;
}

json::Json Response::json() const { return json::parse(body); }

void raise_for_status(const Response& response) {
  const char* kind = nullptr;
  if (response.status >= 400 && response.status < 500) kind = "Client Error";
  if (response.status >= 500 && response.status < 600) kind = "Server Error";
  if (!kind) return;
  throw StatusError(response.status, fmt::format("{} {}: {} for url: {}", response.status, kind, response.reason,
                                                 url_for_message(response.url)));
}

std::string url_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

namespace {

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_unreserved(unsigned char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Python's str.isalnum() of one character.
bool py_isalnum(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// A hexadecimal digit as Python's int(text, 16) reads it (any decimal digit
// of Unicode counts); -1 when it is none.
int py_hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c < 0x80) return -1;
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(static_cast<UChar32>(c)) : -1;
}

std::string quote(std::string_view s, std::string_view safe) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (is_unreserved(c) || (c != 0 && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string requote_uri(std::string_view url) {
  // Escapes of unreserved characters are decoded; an escape whose two
  // characters are alphanumeric but no hexadecimal number makes the URL
  // malformed, and then every '%' is encoded too.
  const std::u32string cps = text::to_u32(url);
  std::string unquoted;
  bool malformed = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == '%' && i + 2 < cps.size() && py_isalnum(cps[i + 1]) && py_isalnum(cps[i + 2])) {
      int hi = py_hex_digit(cps[i + 1]);
      int lo = py_hex_digit(cps[i + 2]);
      if (hi < 0 || lo < 0) {
        malformed = true;
        break;
      }
      auto c = static_cast<unsigned char>(hi * 16 + lo);
      if (is_unreserved(c)) {
        unquoted += static_cast<char>(c);
      } else {
        unquoted += text::to_utf8(std::u32string_view(cps).substr(i, 3));
      }
      i += 2;
      continue;
    }
    unquoted += text::to_utf8(cps[i]);
  }
  if (malformed) return quote(url, "!#$&'()*+,/:;=?@[]~");
  return quote(unquoted, "!#$%&'()*+,/:;=?@[]~");
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw HttpError(ErrorKind::Other, curl_easy_strerror(rc));
  });
}

struct Session::Impl {
  SessionOptions options;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  explicit Impl(SessionOptions o) : options(std::move(o)) {
    global_init();
    easy = curl_easy_init();
    if (!easy) throw HttpError(ErrorKind::Other, "curl_easy_init failed");
    try {
      multi = new_multi();
    } catch (...) {
      curl_easy_cleanup(easy);
      throw;
    }
  }
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }

  Response send(const Request& request);
};

Response Session::Impl::send(const Request& request) {
  if (fatal::Cut cut = fatal::cut_now(); cut != fatal::Cut::None) throw_cut(cut, request.url);
  check_method(request.method);
  Headers headers = merge_headers(options.default_headers, request.headers);
  for (const auto& h : headers) check_header(h);
  for (const auto& part : request.multipart) {
    if (part.content_type) check_header({"Content-Type", *part.content_type});
  }

  curl_easy_reset(easy);
  error[0] = '\0';
  Response response;
  Transfer t;
  t.easy = easy;
  t.request = &request;
  t.response = &response;
  const Timeouts& timeouts = request.timeouts ? *request.timeouts : options.timeouts;
  t.read_seconds = std::isfinite(timeouts.read_seconds) ? timeouts.read_seconds : 0;

  std::string url = with_query(request.url, request.query);
  set(easy, CURLOPT_URL, url.c_str());
  set(easy, CURLOPT_ERRORBUFFER, error);
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(easy, CURLOPT_HEADERFUNCTION, &on_header);
  set(easy, CURLOPT_HEADERDATA, &t);
  set(easy, CURLOPT_WRITEFUNCTION, &on_body);
  set(easy, CURLOPT_WRITEDATA, &t);
  set(easy, CURLOPT_NOPROGRESS, 0L);
  set(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(easy, CURLOPT_XFERINFODATA, &t);
  set(easy, CURLOPT_PREREQFUNCTION, &on_connected);
  set(easy, CURLOPT_PREREQDATA, &t);
  // A proxy's CONNECT reply is not the server's head.
  set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (std::isfinite(timeouts.connect_seconds) && timeouts.connect_seconds > 0) {
    set(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(std::ceil(timeouts.connect_seconds * 1000.0))));
  }
  if (request.follow_redirects) {
    set(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set(easy, CURLOPT_MAXREDIRS, 30L);
  }
  if (options.proxy == ProxyMode::Off) {
    set(easy, CURLOPT_PROXY, "");
    set(easy, CURLOPT_NOPROXY, "*");
    set(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  }
  // Cloud calls take a CA bundle from the environment as requests does, so a
  // user behind a TLS-inspecting proxy can work; local calls never do.
  std::string ca_file = options.ca_file;
  if (ca_file.empty() && options.proxy == ProxyMode::FromEnvironment && options.ca_from_environment) {
    for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
      const char* value = std::getenv(name);
      if (value && *value) {
        ca_file = value;
        break;
      }
    }
  }
  if (!ca_file.empty()) set(easy, CURLOPT_CAINFO, ca_file.c_str());
  Slist connect_to;
  for (const std::string& entry : options.connect_to) append(connect_to, entry);
  if (connect_to) set(easy, CURLOPT_CONNECT_TO, connect_to.get());

  // Method and body.
  const std::string& method = request.method;
  std::vector<std::unique_ptr<FileSource>> files;  // outlive the mime that reads them
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  bool sends_body = false;
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(easy));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (!part.file_path.empty()) {
        files.push_back(open_file_part(part.file_path));
        FileSource* f = files.back().get();
        curl_mime_data_cb(p, f->size, &read_file_part, f->size >= 0 ? &seek_file_part : nullptr, nullptr, f);
        const std::string filename = part.filename ? *part.filename : paths::basename(part.file_path);
        curl_mime_filename(p, filename.c_str());
        curl_mime_type(p, part.content_type ? part.content_type->c_str() : guessed_file_type(filename, part.file_path));
        continue;
      }
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    set(easy, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    set(easy, CURLOPT_NOBODY, 1L);
    t.head_only = true;
  } else if (method == "GET" && !request.body) {
    set(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Every other method carries a body, empty when none was given
    // ("Content-Length: 0"), as the peers have always received it.
    static const char empty[] = "";
    const std::string* body = request.body ? &*request.body : nullptr;
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    set(easy, CURLOPT_POSTFIELDS, body ? body->data() : empty);
    if (method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    sends_body = true;
  }

  // Headers.
  Slist list;
  auto add = [&](const std::string& line) { append(list, line); };
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, "Accept-Encoding") && !h.value.empty()) {
      // Let curl both announce and undo the encoding, so limits and sinks
      // see the decoded bytes.
      set(easy, CURLOPT_ACCEPT_ENCODING, h.value.c_str());
      continue;
    }
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (options.decode_any_encoding && !find_header(headers, "Accept-Encoding")) {
    set(easy, CURLOPT_ACCEPT_ENCODING, "");
  }
  if (!find_header(headers, "Expect")) add("Expect:");
  if (sends_body && !find_header(headers, "Content-Type")) add("Content-Type:");
  set(easy, CURLOPT_HTTPHEADER, list.get());

  // The exchange runs on the multi interface so the watchdog wakes up in
  // time however short the read time-out is.
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) throw HttpError(ErrorKind::Other, curl_multi_strerror(mc));
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw HttpError(ErrorKind::Other, curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (t.idle_too_long()) {
      t.timed_out = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (t.cut_short()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(t.wait_ms()), nullptr);
    if (mc != CURLM_OK) throw HttpError(ErrorKind::Other, curl_multi_strerror(mc));
  }

  if (result != CURLE_OK) {
    if (t.cut != fatal::Cut::None) throw_cut(t.cut, url);
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    for (const auto& f : files) {
      if (f->error) {
        throw FileReadError(fmt::format("Cannot read the file {}: {}", f->path, std::strerror(f->error)), f->path);
      }
      if (f->ended_early) {
        throw FileReadError(
            fmt::format("The file {} ended after {} of its {} bytes", f->path, f->offset, f->size), f->path);
      }
    }
    const std::string where = url_for_message(url);
    if (t.too_large) {
      throw HttpError(ErrorKind::TooLarge,
                      fmt::format("Response body larger than {} bytes from {}", request.max_body_bytes, where));
    }
    if (t.refused) throw HttpError(ErrorKind::Aborted, fmt::format("Transfer from {} stopped by the receiver", where));
    if (t.resent) throw HttpError(ErrorKind::Connect, "Empty reply from server");
    if (t.timed_out) {
      throw HttpError(ErrorKind::Timeout,
                      fmt::format("Read timed out: no data from {} for {} seconds", where,
                                  format_seconds(t.read_seconds)));
    }
    std::string message = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
    throw HttpError(kind_of(result), message, result == CURLE_UNSUPPORTED_PROTOCOL && t.awaiting_head);
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.url = effective;
  } else {
    response.url = url;
  }
  return response;
}

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Response Session::send(const Request& request) { return impl_->send(request); }

Response Session::get(const std::string& url, const Query& query, const Headers& headers) {
  Request request;
  request.url = url;
  request.query = query;
  request.headers = headers;
  return send(request);
}

std::string json_body(const json::Json& value) {
  if (!json::is_strict_json(value)) throw std::invalid_argument("Out of range float values are not JSON compliant");
  return json::dumps(value, json::Ascii::Escape);
}

Response Session::post_json(const std::string& url, const json::Json& body, const Headers& headers) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  if (!find_header(request.headers, "Content-Type") &&
      !find_header(impl_->options.default_headers, "Content-Type")) {
    request.headers.push_back({"Content-Type", "application/json"});
  }
  request.body = json_body(body);
  return send(request);
}

void Session::close() {
  // The connection pool lives in the multi handle; a fresh one starts empty.
  CURLM* fresh = new_multi();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = fresh;
}

SessionOptions& Session::options() { return impl_->options; }

}  // namespace qvn::http
