// Date-time texts of HTTP and JSON peers, read and written by hand: they
// never depend on the process locale. Instants are seconds since the Unix
// epoch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvn::dates {

// ISO 8601 "YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]]][Z|(+|-)HH:MM[:SS[.ffffff]]]"
// (an offset also as +HHMM or +HH). "Z" counts as "+00:00"; without an
// offset the value is local time (the TZ setting). nullopt when it does not
// parse or names no real time.
std::optional<double> parse_iso8601(std::string_view text);

// An RFC 5322 / HTTP date: "[Day,] DD Mon YYYY HH:MM[:SS] zone", the zone
// "GMT", "UT", "UTC", "Z", a US zone name or +HHMM/-HHMM (missing: UTC);
// two-digit years as RFC 5322 reads them.
std::optional<double> parse_http_date(std::string_view text);

// "Thu, 17 Nov 2005 18:49:58 GMT" for the whole second of an instant.
std::string format_http_date(double epoch_seconds);

}  // namespace qvn::dates
