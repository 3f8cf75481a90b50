// Loopback-only base URLs and safe custom request headers: what the
// envelope may point the client at, and what it may add to every request.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qvn::local_providers {

// Custom request headers, in envelope order.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// Turns a host and port into the numeric addresses it stands for (an IPv6
// address may carry a "%zone"). Throws on a resolver failure.
using Resolver = std::function<std::vector<std::string>(const std::string& host, int port)>;

// getaddrinfo (any family, SOCK_STREAM, no flags) and the numeric host of
// every answer, in the resolver's order.
std::vector<std::string> system_resolve(const std::string& host, int port);

// A URL split by the generic URI grammar. Scheme in lower case; host in
// lower case (its "%zone" as written) without IPv6 brackets.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;
  std::optional<int> port;  // absent when none is written (or it is empty)
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Throws std::invalid_argument for unbalanced or misplaced square brackets,
// a bracketed host that is no IPv6 (or IPvFuture) literal, and a port that
// is not a decimal number from 0 to 65535.
UrlParts split_url(std::string_view url);

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
};

// IPv4 as four dotted decimal octets without leading zeros; IPv6 in any
// standard form, with an optional non-empty "%zone" when allow_zone.
std::optional<IpAddress> parse_ip_address(std::string_view text, bool allow_zone);

// 127.0.0.0/8 or ::1 (an IPv4-mapped 127 address is not loopback).
bool is_loopback(const IpAddress& address);

namespace detail {

inline constexpr std::size_t MAX_CUSTOM_HEADERS = 24;
inline constexpr std::size_t MAX_HEADER_VALUE_CHARS = 4096;
inline constexpr std::size_t MAX_HEADER_NAME_CHARS = 128;
inline constexpr std::array<std::string_view, 9> FORBIDDEN_HEADERS = {
    "content-length", "te", "trailer", "upgrade", "transfer-encoding",
    "proxy-connection", "host", "connection", "proxy-authorization"};

// 1 to 128 characters from the HTTP field-name token set.
bool is_header_name(std::string_view name);

// The normalised base URL (scheme://host:port/path, no trailing "/").
// Throws LocalProviderError (LOCAL_ENDPOINT_FORBIDDEN or
// LOCAL_ENDPOINT_UNREACHABLE). An empty resolver means system_resolve.
std::string validate_loopback_url(const json::Json& raw, const Resolver& resolver = {});

// Throws LocalProviderError (LOCAL_CAPABILITY_MISMATCH).
HeaderMap validate_headers(const json::Json& raw);

}  // namespace detail

}  // namespace qvn::local_providers
