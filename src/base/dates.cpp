/*
 * Turns date texts into epoch seconds and back without the C library's text parsing or formatting.
 * Both parsers cut the text into numeric fields, pass them through valid_fields, and only then
 * convert them, since the conversion helpers assume a real calendar date. Times with a known
 * offset are computed directly from a day count; only an ISO text without an offset goes through
 * mktime and so depends on the TZ setting. Failure at any step of parsing comes back as nullopt.
 */
#include "base/dates.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace qvn::dates {

namespace {

// Starts at Sunday because format_http_date indexes it with tm_wday, where Sunday is 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
using text::ascii_iequals;

// Exactly n digits at s[pos], advancing pos.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // On failure pos stays where it was, so a caller can try another width at the same place.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return std::nullopt;
    v = v * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return v;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(long y, int m) {
  static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long days_from_civil(long y, int m, int d) {
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before. For 1970-01-01 that gives year 1969, era 4, year of era 369 and day 306; the era's
  // 135080 days plus 4 * 146097 make 719468, and subtracting that same number yields 0.
  y -= m <= 2;
  // Rounds down for negative years as well, since plain division would round towards zero and make
  // yoe negative.
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  // Gives the day within the March-based year; the 153 / 5 slope reproduces the run of 31- and
  // 30-day months, with March as month 0.
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Second 60 is refused, so a leap second does not parse. The year range matches what four digits
// can hold, without year 0.
bool valid_fields(long y, int mo, int d, int h, int mi, int s) {
  return y >= 1 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= days_in_month(y, mo) && h >= 0 &&
         h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
}

double utc_instant(long y, int mo, int d, int h, int mi, int s) {
  return static_cast<double>(days_from_civil(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
}

// Local wall time as the C library resolves it under TZ.
std::optional<double> local_instant(long y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // -1 is also a valid result, one second before the epoch, so errno is cleared first to tell that
  // from a failure.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<double>(t);
}

// "+HH:MM[:SS[.ffffff]]", "+HHMM", "+HH" after the sign; seconds east of UTC.
std::optional<double> parse_offset(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  double sign = s[0] == '-' ? -1 : 1;
  std::size_t pos = 1;
  auto hh = digits(s, pos, 2);
  if (!hh) return std::nullopt;
  int mm = 0;
  double ss = 0;
  if (pos < s.size()) {
    // The first separator fixes the style for the rest: after "+05:30" seconds need another colon,
    // while after "+0530" they must follow directly.
    bool colon = s[pos] == ':';
    if (colon) ++pos;
    auto m = digits(s, pos, 2);
    if (!m) return std::nullopt;
    mm = *m;
    if (pos < s.size()) {
      if (colon) {
        if (s[pos] != ':') return std::nullopt;
        ++pos;
      }
      auto sec = digits(s, pos, 2);
      if (!sec) return std::nullopt;
      ss = *sec;
      if (pos < s.size()) {
        // A point needs at least one digit after it, and the loop below accepts nothing but digits
        // up to the end.
        if (s[pos] != '.' || pos + 1 >= s.size()) return std::nullopt;
        double scale = 0.1;
        for (++pos; pos < s.size(); ++pos, scale /= 10) {
          if (!is_digit(s[pos])) return std::nullopt;
          ss += (s[pos] - '0') * scale;
        }
      }
    }
  }
  if (*hh > 23 || mm > 59 || ss >= 60) return std::nullopt;
  // The sign applies to the whole sum: "-03:30" is -(10800 + 1800) = -12600, not -3 hours plus 30
  // minutes.
  return sign * (*hh * 3600.0 + mm * 60.0 + ss);
}

// Commas separate words just as blanks do and runs of them count once, so "Thu, 17 Nov" gives
// three words and none is empty.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ',') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<long> whole_number(std::string_view s) {
  // Nine digits at most keep the value below 2^31, so neither the sum here nor the later cast of
  // the day to int can overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<double> parse_iso8601(std::string_view s) {
  std::size_t pos = 0;
  auto y = digits(s, pos, 4);
  // The bounds test must come before s[pos++], which reads the separator and steps past it in one
  // go.
  if (!y || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d) return std::nullopt;
  int h = 0, mi = 0, sec = 0;
  double frac = 0;
  // Empty means that no zone was written, which selects local time at the end; "Z" stores 0.0 and
  // so selects UTC.
  std::optional<double> offset;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    auto hh = digits(s, pos, 2);
    if (!hh || pos >= s.size() || s[pos++] != ':') return std::nullopt;
    auto mm = digits(s, pos, 2);
    if (!mm) return std::nullopt;
    h = *hh;
    mi = *mm;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      auto ss = digits(s, pos, 2);
      if (!ss) return std::nullopt;
      sec = *ss;
      // A fraction is accepted only after seconds, with a point or a comma. Its digits add up by
      // place: ".25" gives 0.2 + 0.05.
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t start = ++pos;
        double scale = 0.1;
        while (pos < s.size() && is_digit(s[pos])) {
          frac += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
    if (pos < s.size()) {
      // Everything left must be the zone as a whole, so trailing text makes the parse fail.
      std::string_view rest = s.substr(pos);
      if (rest == "Z" || rest == "z") {
        offset = 0.0;
      } else {
        offset = parse_offset(rest);
        if (!offset) return std::nullopt;
      }
    }
  }
  // This must precede local_instant: mktime would quietly turn 30 February into a day in March.
  if (!valid_fields(*y, *mo, *d, h, mi, sec)) return std::nullopt;
  // East of UTC clocks run ahead, so the offset is subtracted: 1970-01-01T02:00+02:00 is 7200 -
  // 7200 = 0.
  if (offset) return utc_instant(*y, *mo, *d, h, mi, sec) - *offset + frac;
  auto local = local_instant(*y, *mo, *d, h, mi, sec);
  if (!local) return std::nullopt;
  return *local + frac;
}

std::optional<double> parse_http_date(std::string_view text) {
  auto w = words(text);
  // The day name is optional, and only its first three letters are compared, so "Thursday" passes
  // too. It is dropped so that the day number is always the first word afterwards.
  if (!w.empty() && w[0].size() >= 3 && !is_digit(w[0][0])) {
    bool day_name = false;
    for (const char* name : kDays) day_name = day_name || ascii_iequals(w[0].substr(0, 3), name);
    if (!day_name) return std::nullopt;
    w.erase(w.begin());
  }
  if (w.size() < 4 || w.size() > 5) return std::nullopt;
  auto day = whole_number(w[0]);
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (w[1].size() >= 3 && ascii_iequals(w[1].substr(0, 3), kMonths[i])) month = i + 1;
  }
  auto year = whole_number(w[2]);
  if (!day || !month || !year) return std::nullopt;
  // The length of the text decides, not the value: "49" is 2049, "50" is 1950, "105" is 2005, and
  // "0099" stays year 99.
  if (w[2].size() <= 2) *year += *year > 49 ? 1900 : 2000;
  else if (w[2].size() == 3) *year += 1900;

  std::string_view clock = w[3];
  std::size_t pos = 0;
  auto hh = digits(clock, pos, 2);
  // Falls back to a one-digit hour such as "8:05"; the colon test that follows still applies.
  if (!hh && clock.size() >= 1) {
    pos = 0;
    hh = digits(clock, pos, 1);
  }
  if (!hh || pos >= clock.size() || clock[pos++] != ':') return std::nullopt;
  auto mm = digits(clock, pos, 2);
  if (!mm) return std::nullopt;
  int ss = 0;
  if (pos < clock.size()) {
    if (clock[pos++] != ':') return std::nullopt;
    auto sec = digits(clock, pos, 2);
    if (!sec || pos != clock.size()) return std::nullopt;
    ss = *sec;
  }

  // Stays 0 when the zone word is missing, which makes the time UTC.
  double offset = 0;
  if (w.size() == 5) {
    std::string_view zone = w[4];
    struct Named {
      const char* name;
      int hours;
    };
    static constexpr Named named[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                                      {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    bool found = false;
    for (const auto& n : named) {
      if (ascii_iequals(zone, n.name)) {
        offset = n.hours * 3600.0;
        found = true;
      }
    }
    if (!found) {
      if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
      std::size_t zp = 1;
      auto zh = digits(zone, zp, 2);
      auto zm = digits(zone, zp, 2);
      if (!zh || !zm || *zm > 59) return std::nullopt;
      // "-0500" gives -18000, and subtracting it below moves 12:00 to 17:00 UTC.
      offset = (zone[0] == '-' ? -1 : 1) * (*zh * 3600.0 + *zm * 60.0);
    }
  }
  if (!valid_fields(*year, month, static_cast<int>(*day), *hh, *mm, ss)) return std::nullopt;
  return utc_instant(*year, month, static_cast<int>(*day), *hh, *mm, ss) - offset;
}

std::string format_http_date(double epoch_seconds) {
  // Rounds down so that instants before the epoch fall in the right second: -0.5 becomes -1,
  // printed as 23:59:59 on 31 December 1969, where a plain cast would give 0.
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace qvn::dates
