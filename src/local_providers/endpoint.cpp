/*
 * Decides whether a configured base URL stays on this machine and whether custom headers may be
 * sent. validate_loopback_url splits the text with split_url, demands localhost or a loopback
 * literal, resolves the host and checks each answer before it builds the normalised URL. The host
 * is checked ahead of the lookup, so a remote name is never looked up. The parsers report bad text
 * with std::invalid_argument or an empty optional, and the validators turn that into a
 * LocalProviderError. validate_headers works independently of the URL code.
 */
#include "local_providers/endpoint.h"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "base/text.h"
#include "local_providers/envelope_json.h"
#include "local_providers/errors.h"

namespace qvn::local_providers {

namespace {

// config_test.cpp compares several of these texts word for word, so a change of wording has to be
// made there too.
constexpr std::string_view kUrlEmpty = "请填写本地服务地址。";
constexpr std::string_view kUrlControl = "本地服务地址包含无效控制字符。";
constexpr std::string_view kUrlMalformed = "本地服务地址格式无效。";
constexpr std::string_view kUrlScheme = "本地服务仅支持 HTTP 或 HTTPS。";
constexpr std::string_view kUrlExtras = "本地服务地址不能包含账号、密码、查询参数或片段。";
constexpr std::string_view kUrlPort = "本地服务地址必须包含明确端口。";
constexpr std::string_view kUrlNotLoopback = "为保护本机数据，当前版本只允许连接回环地址。";
constexpr std::string_view kUrlUnresolved = "无法解析本地服务地址。";
constexpr std::string_view kUrlBadAnswer = "本地服务地址解析结果无效。";
constexpr std::string_view kUrlRemoteAnswer = "本地服务主机解析到了非回环地址，已拒绝连接。";
constexpr std::string_view kHeadersInvalid = "自定义请求头格式无效或数量过多。";

// Plain ASCII ranges, which do not depend on the locale; the bytes of a multi-byte character match
// none of them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// v<hex>.<anything>
bool is_ip_future(std::string_view s) {
  // The shortest match is four characters, as in "v1.a": i stops at 2, on the dot, and one
  // character follows it.
  if (s.size() < 4 || s[0] != 'v') return false;
  std::size_t i = 1;
  while (i < s.size() && is_hex(s[i])) ++i;
  return i > 1 && i + 1 < s.size() && s[i] == '.';
}

int parse_port(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    throw std::invalid_argument("port is not a decimal number");
  }
  long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Tested after each digit, so value never exceeds 655359 and a digit string of any length
    // cannot overflow it.
    if (value > 65535) throw std::invalid_argument("port out of range 0-65535");
  }
  return static_cast<int>(value);
}

// Lower case up to the zone; the zone stays as written.
std::string lower_host(std::string_view host) {
  // "FE80::1%Eth0" becomes "fe80::1%Eth0"; interface names can differ by case alone.
  const std::size_t pct = host.find('%');
  if (pct == std::string_view::npos) return text::lower(host);
  return text::lower(host.substr(0, pct)) + std::string(host.substr(pct));
}

// Accepts only four decimal parts of 0 to 255. Short forms such as "127.1" end the loop with two
// parts and are refused by the final count.
std::optional<IpAddress> parse_ipv4(std::string_view s) {
  IpAddress out;
  std::size_t octet = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // The count is tested before the part is stored, so a fifth part is refused without being
    // written. At most three digits also keep value at 999 or below.
    if (octet >= 4 || part.empty() || part.size() > 3) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), is_digit)) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return std::nullopt;
    out.bytes[octet++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (octet != 4) return std::nullopt;
  return out;
}

[[noreturn]] void refuse(std::string_view code, std::string_view message) {
  throw LocalProviderError(code, message);
}

// Refusal with the failure that caused it kept as the nested exception.
[[noreturn]] void refuse_nested(std::string_view code, std::string_view message) {
  // Must be called from inside a catch block, because the exception being handled there is the one
  // that gets nested.
  std::throw_with_nested(LocalProviderError(code, message));
}

}  // namespace

std::vector<std::string> system_resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type avoids getting each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // On failure there is no list to free, so the throw comes before any clean-up is needed.
  if (rc != 0) throw std::runtime_error(gai_strerror(rc));
  std::vector<std::string> hosts;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // The numeric flag prevents a reverse lookup, so the result is an address and not a name. It
    // may carry a zone, which validate_loopback_url cuts off.
    const int nrc = getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
    // A socket address without a numeric form is reported as an empty
    // host, which the caller refuses.
    hosts.emplace_back(nrc == 0 ? buf : "");
  }
  freeaddrinfo(list);
  return hosts;
}

// Splits without judging: a missing scheme, host or port is left for the caller to refuse. It
// throws std::invalid_argument only for a malformed bracketed host or port. Query, fragment, user
// name and password stay unset when their delimiter is absent.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  const std::size_t delim = rest.find_first_of(":/?#");
  // A colon ends a scheme only if it comes before any slash, question mark or hash.
  // "localhost:8080" therefore has the scheme "localhost" and the path "8080", and is later
  // refused for its scheme.
  if (delim != std::string_view::npos && rest[delim] == ':' && is_scheme(rest.substr(0, delim))) {
    parts.scheme = text::lower(rest.substr(0, delim));
    rest.remove_prefix(delim + 1);
  }
  // The fragment is cut off first, since a question mark after the hash belongs to it: "/a#b?c"
  // has the fragment "b?c" and no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t qmark = rest.find('?');
  if (qmark != std::string_view::npos) {
    parts.query = std::string(rest.substr(qmark + 1));
    rest = rest.substr(0, qmark);
  }
  if (!rest.starts_with("//")) {
    parts.path = std::string(rest);
    return parts;
  }
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

  std::string_view hostport = authority;
  // The last "@" separates the host, so in "a@b@host" the host is "host". The first colon then
  // ends the user name, and a password may contain more of them.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    parts.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = std::string(userinfo.substr(colon + 1));
  }

  std::string_view host;
  std::optional<std::string_view> port;
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("unbalanced '[' in authority");
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw std::invalid_argument("text after ']' in authority");
      port = after.substr(1);
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      throw std::invalid_argument("misplaced square bracket in authority");
    }
    if (!is_ip_future(host) && !parse_ip_address(host, true).value_or(IpAddress{}).v6) {
      throw std::invalid_argument("bracketed host is no IPv6 literal");
    }
  } else {
    if (hostport.find_first_of("[]") != std::string_view::npos) {
      throw std::invalid_argument("unbalanced ']' in authority");
    }
    // An IPv6 address without brackets fails here: "::1:8080" gives an empty host and the port
    // text ":1:8080", which parse_port refuses.
    const std::size_t colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  parts.host = lower_host(host);
  // "localhost:" leaves the port unset, just as if the colon were missing.
  if (port && !port->empty()) parts.port = parse_port(*port);
  return parts;
}

std::optional<IpAddress> parse_ip_address(std::string_view text, bool allow_zone) {
  // A colon marks the text as IPv6. A zone is possible only there, so a percent sign in any other
  // text is refused.
  if (text.find(':') == std::string_view::npos) {
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    return parse_ipv4(text);
  }
  std::string_view addr = text;
  const std::size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    const std::string_view zone = text.substr(pct + 1);
    if (!allow_zone || zone.empty() || zone.find('%') != std::string_view::npos) return std::nullopt;
    addr = text.substr(0, pct);
  }
  IpAddress out;
  out.v6 = true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(addr);
  if (inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

bool is_loopback(const IpAddress& address) {
  if (!address.v6) return address.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return address.bytes[15] == 1;
}

namespace detail {

bool is_header_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_HEADER_NAME_CHARS) return false;
  static constexpr std::string_view kPunct = "!#$%&'*+.^_`|~-";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || kPunct.find(c) != std::string_view::npos;
  });
}

std::string validate_loopback_url(const json::Json& raw, const Resolver& resolver) {
  const std::string url = is_falsy(raw) ? std::string() : text::strip(value_text(raw));
  if (url.empty()) refuse(LOCAL_ENDPOINT_FORBIDDEN, kUrlEmpty);
  // The unsigned type matters: where char is signed, the bytes of non-ASCII text would be negative
  // and be refused as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) refuse(LOCAL_ENDPOINT_FORBIDDEN, kUrlControl);
  }

  UrlParts parts;
  try {
    parts = split_url(url);
  } catch (const std::invalid_argument&) {
    refuse_nested(LOCAL_ENDPOINT_FORBIDDEN, kUrlMalformed);
  }
  if (parts.scheme != "http" && parts.scheme != "https") refuse(LOCAL_ENDPOINT_FORBIDDEN, kUrlScheme);
  auto filled = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (filled(parts.username) || filled(parts.password) || filled(parts.query) || filled(parts.fragment)) {
    refuse(LOCAL_ENDPOINT_FORBIDDEN, kUrlExtras);
  }

  // Trailing dots are dropped before the comparison, so "localhost." counts as localhost. A host
  // of dots only becomes empty and gets the same refusal as a missing port.
  std::string host = parts.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || !parts.port) refuse(LOCAL_ENDPOINT_FORBIDDEN, kUrlPort);
  const int port = *parts.port;

  if (host != "localhost") {
    const std::optional<IpAddress> literal = parse_ip_address(host, true);
    if (!literal || !is_loopback(*literal)) refuse(LOCAL_ENDPOINT_FORBIDDEN, kUrlNotLoopback);
  }

  std::vector<std::string> answers;
  try {
    // Literal addresses are resolved as well; an empty resolver selects the system's.
    answers = resolver ? resolver(host, port) : system_resolve(host, port);
  } catch (const std::exception&) {
    refuse_nested(LOCAL_ENDPOINT_UNREACHABLE, kUrlUnresolved);
  }
  for (const auto& answer : answers) {
    const std::string_view numeric = std::string_view(answer).substr(0, answer.find('%'));
    const std::optional<IpAddress> address = parse_ip_address(numeric, false);
    if (!address) refuse(LOCAL_ENDPOINT_FORBIDDEN, kUrlBadAnswer);
    if (!is_loopback(*address)) refuse(LOCAL_ENDPOINT_FORBIDDEN, kUrlRemoteAnswer);
  }

  std::string path = parts.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // An IPv6 host needs its brackets back, or its colons would run into the port: "::1" with port
  // 8080 becomes "[::1]:8080".
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return parts.scheme + "://" + authority + ":" + std::to_string(port) + path;
}

HeaderMap validate_headers(const json::Json& raw) {
  HeaderMap headers;
  // Null and an empty text mean no headers; other values that are no object, such as an array, are
  // refused.
  if (raw.is_null() || (raw.is_string() && raw.get_ref<const std::string&>().empty())) return headers;
  if (!raw.is_object() || raw.size() > MAX_CUSTOM_HEADERS) refuse(LOCAL_CAPABILITY_MISMATCH, kHeadersInvalid);
  for (const auto& [raw_name, raw_value] : raw.items()) {
    const std::string name = text::strip(raw_name);
    const std::string value = raw_value.is_string() ? raw_value.get<std::string>() : value_text(raw_value);
    // A carriage return or line feed in a value could end the header and begin another, so either
    // one refuses it. Names are lowered before the search, so "HOST" is found as well as "Host".
    const bool refused = !is_header_name(name) ||
                         std::find(FORBIDDEN_HEADERS.begin(), FORBIDDEN_HEADERS.end(), text::lower(name)) !=
                             FORBIDDEN_HEADERS.end() ||
                         value.find('\r') != std::string::npos || value.find('\n') != std::string::npos ||
                         text::length(value) > MAX_HEADER_VALUE_CHARS;
    if (refused) {
      // The message names the header but leaves out its value, which may be a credential.
      refuse(LOCAL_CAPABILITY_MISMATCH,
             "自定义请求头 " + (name.empty() ? std::string("(空)") : name) + " 不安全或无效。");
    }
    // Two raw names can become equal once stripped, such as "X-A" and " X-A". The later value then
    // replaces the earlier one at its old position. The comparison heeds case, so "x-a" would be a
    // separate entry.
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (same != headers.end()) {
      same->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  return headers;
}

}  // namespace detail

}  // namespace qvn::local_providers
