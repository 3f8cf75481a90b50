/*
 * Checks two date parsers and one formatter against fixed Unix times. Text that a parser must
 * refuse is listed with nullopt. The local-time test changes TZ for the whole process, so it puts
 * the old state back before it ends.
 */
#include "base/dates.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace qvn::dates {
namespace {

constexpr double kMay1 = 1714564800;  // 2024-05-01T12:00:00Z

TEST(Dates, Iso8601) {
  // An offset is subtracted to reach UTC: 07:30 at -04:30 is 12:00. The fraction can be compared
  // exactly because 0.25 has an exact binary form.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"2024-05-01T12:00:00+00:00", kMay1},
      {"2024-05-01T12:00:00Z", kMay1},
      {"2024-05-01 20:00:00+08:00", kMay1},
      {"2024-05-01T07:30-04:30", kMay1},
      {"2024-05-01T12:00:00.250+00:00", kMay1 + 0.25},
      {"2024-05-01T12:00:00+0000", kMay1},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00+00:00Z", std::nullopt},
      {"2024-05-01T12", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(parse_iso8601(text), expected) << text;
}

TEST(Dates, NaiveIso8601IsLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the string getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_EQ(parse_iso8601("2024-05-01T20:00:00"), kMay1);
  // A bare date is local midnight, 20 hours before 20:00 that day.
  EXPECT_EQ(parse_iso8601("2024-05-01"), kMay1 - 20 * 3600);
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(Dates, HttpDates) {
  // 13:49:58 EST is 18:49:58 GMT; leaving out the seconds gives a result 58 lower.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"Thu, 17 Nov 2005 18:49:58 GMT", 1132253398},
      {"17 Nov 2005 18:49:58 GMT", 1132253398},
      {"Thu, 17 Nov 2005 20:49:58 +0200", 1132253398},
      {"Thu, 17 Nov 2005 13:49:58 EST", 1132253398},
      {"Thu, 17 Nov 05 18:49:58 GMT", 1132253398},
      {"Thu, 17 Nov 2005 18:49 UT", 1132253340},
      {"Thu, 17 Nov 2005 18:49:58", 1132253398},
      {"Thu, 31 Nov 2005 18:49:58 GMT", std::nullopt},
      {"Thu, 17 Foo 2005 18:49:58 GMT", std::nullopt},
      {"Thu, 17 Nov 2005 18:49:58 Mars", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(parse_http_date(text), expected) << text;
  // The .9 is dropped, not rounded up to :59.
  EXPECT_EQ(format_http_date(1132253398.9), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(parse_http_date(format_http_date(kMay1)), kMay1);
}

}  // namespace
}  // namespace qvn::dates
