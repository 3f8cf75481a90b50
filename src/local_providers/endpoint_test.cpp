/*
 * Checks the rules for loopback URLs, IP literals and custom headers by running tables of inputs
 * through the validators. The URL tests hand in a fake resolver whose call count shows how far
 * validation got: one lookup for an accepted URL, none for one refused on its text alone. Another
 * test leaves the resolver out and so goes through the system's own. Refusals are compared by code
 * and exact message, so a reworded message has to change here too.
 */
#include "local_providers/endpoint.h"

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "local_providers/errors.h"

namespace qvn::local_providers {
namespace {

using json::Json;

// Answers like the system resolver would, from a fixed table, and counts
// every question it is asked.
struct FakeResolver {
  // Keyed by the exact host string the validator passes on, so a host normalised in another way
  // misses the table and fails.
  std::map<std::string, std::vector<std::string>> answers;
  int calls = 0;
  std::vector<std::pair<std::string, int>> asked;

  // The returned function holds a pointer to this object, so the FakeResolver must stay alive and
  // in place while the validator runs.
  Resolver fn() {
    return [this](const std::string& host, int port) {
      // Counted before the lookup, so a question that ends in a failure is still recorded.
      ++calls;
      asked.emplace_back(host, port);
      const auto it = answers.find(host);
      if (it == answers.end()) throw std::runtime_error("Name or service not known");
      return it->second;
    };
  }
};

// Keys are hosts after normalising: lower case, no brackets, no trailing dot, zone kept.
// "LocalHost." is therefore asked as "localhost", while the long form of ::1 is asked as written
// and needs an entry of its own.
FakeResolver loopback_resolver() {
  FakeResolver r;
  r.answers = {{"localhost", {"127.0.0.1", "::1"}},
               {"127.0.0.1", {"127.0.0.1"}},
               {"127.255.255.254", {"127.255.255.254"}},
               {"::1", {"::1"}},
               {"0:0:0:0:0:0:0:1", {"::1"}},
               {"::1%lo", {"::1%lo"}}};
  return r;
}

TEST(LoopbackUrlTest, NormalisesAcceptedUrls) {
  struct Case {
    Json raw;
    std::string expected;
  };
  const Case cases[] = {
      {"  http://127.0.0.1:8080/v1 \n", "http://127.0.0.1:8080/v1"},
      {"HTTP://LocalHost.:8080/api//", "http://localhost:8080/api"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"http://[0:0:0:0:0:0:0:1]:80", "http://[0:0:0:0:0:0:0:1]:80"},
      {"http://[::1%lo]:80/x", "http://[::1%lo]:80/x"},
      {"http://127.0.0.1:0", "http://127.0.0.1:0"},
      {"http://127.0.0.1:08080", "http://127.0.0.1:8080"},
      {"http://127.255.255.254:1/a/../B//c/", "http://127.255.255.254:1/a/../B//c"},
      {"http://@127.0.0.1:9000?#", "http://127.0.0.1:9000"},
      {"http://:@localhost:9000", "http://localhost:9000"},
  };
  for (const auto& c : cases) {
    FakeResolver resolver = loopback_resolver();
    try {
      EXPECT_EQ(detail::validate_loopback_url(c.raw, resolver.fn()), c.expected) << c.raw;
      // A numeric host goes through the resolver as well, and just once.
      EXPECT_EQ(resolver.calls, 1) << c.raw;
    } catch (const LocalProviderError& error) {
      // Catching here lets the remaining cases run after one is refused.
      ADD_FAILURE() << c.raw << " refused: " << error.message();
    }
  }
}

TEST(LoopbackUrlTest, RefusesWithTheFirstFailingRule) {
  // These refusals share one code, so the message is what tells which rule fired.
  const std::string empty = "请填写本地服务地址。";
  const std::string control = "本地服务地址包含无效控制字符。";
  const std::string malformed = "本地服务地址格式无效。";
  const std::string scheme = "本地服务仅支持 HTTP 或 HTTPS。";
  const std::string extras = "本地服务地址不能包含账号、密码、查询参数或片段。";
  const std::string port = "本地服务地址必须包含明确端口。";
  const std::string loopback = "为保护本机数据，当前版本只允许连接回环地址。";
  struct Case {
    Json raw;
    std::string message;
  };
  const Case cases[] = {
      {Json(), empty},
      {Json(0), empty},
      {Json(false), empty},
      {"", empty},
      {Json::array(), empty},
      {" \t\n", empty},
      {"http://127.0.0.1:80/a\nb", control},
      {"http://127.0.0.1:80/a\tb", control},
      {"http://127.0.0.1:80/\x7f", control},
      {"http://[::1:80", malformed},
      {"http://::1]:80", malformed},
      {"http://[::1]x:80", malformed},
      {"http://[127.0.0.1]:80", malformed},
      {"http://[localhost]:80", malformed},
      {"http://127.0.0.1:99999", malformed},
      {"ftp://127.0.0.1:99999", malformed},
      {"http://127.0.0.1:8a", malformed},
      {"http://127.0.0.1:-1", malformed},
      {"http://::1:80", malformed},
      {"ftp://127.0.0.1:21", scheme},
      {"127.0.0.1:8080", scheme},
      {"localhost:8080", scheme},
      {"//127.0.0.1:8080", scheme},
      {Json(8080), scheme},
      {Json(true), scheme},
      {Json::array({"http://127.0.0.1:80"}), scheme},
      {"http://user@127.0.0.1:80", extras},
      {"http://:pw@127.0.0.1:80", extras},
      {"http://127.0.0.1:8080/api?x=1", extras},
      {"http://127.0.0.1:8080/#top", extras},
      {"http://127.0.0.1", port},
      {"http://127.0.0.1:/", port},
      {"http://:8080", port},
      {"http://...:8080", port},
      {"http://example.com:80", loopback},
      {"http://localhost.localdomain:80", loopback},
      {"http://127.1:80", loopback},
      {"http://0x7f.0.0.1:80", loopback},
      {"http://2130706433:80", loopback},
      {"http://127.000.000.001:80", loopback},
      {"http://0.0.0.0:80", loopback},
      {"http://[::]:80", loopback},
      {"http://[::ffff:127.0.0.1]:80", loopback},
      {"http://[fe80::1%25eth0]:80", loopback},
      {"http://128.0.0.1:80", loopback},
      {"http://[v1.x]:80", loopback},
  };
  for (const auto& c : cases) {
    FakeResolver resolver = loopback_resolver();
    // Both names would resolve to loopback, so a validator that judged them by their address would
    // accept them and fail the test. The host name itself has to be refused.
    resolver.answers["example.com"] = {"127.0.0.1"};
    resolver.answers["localhost.localdomain"] = {"127.0.0.1"};
    try {
      detail::validate_loopback_url(c.raw, resolver.fn());
      ADD_FAILURE() << c.raw << " accepted";
    } catch (const LocalProviderError& error) {
      EXPECT_EQ(error.code(), "LOCAL_ENDPOINT_FORBIDDEN") << c.raw;
      EXPECT_EQ(error.message(), c.message) << c.raw;
      EXPECT_TRUE(error.user_detail().empty());
      EXPECT_FALSE(error.http_status());
    }
    // Refused before resolution: the resolver is never asked.
    EXPECT_EQ(resolver.calls, 0) << c.raw;
  }
}

TEST(LoopbackUrlTest, EveryResolvedAddressMustBeLoopback) {
  struct Case {
    std::vector<std::string> answer;
    std::string code;  // empty: accepted
    std::string message;
  };
  const Case cases[] = {
      {{"127.0.0.1", "::1"}, "", ""},
      {{"::1%lo0", "127.0.0.53"}, "", ""},
      {{"127.0.0.1", "192.168.1.20"}, "LOCAL_ENDPOINT_FORBIDDEN", "本地服务主机解析到了非回环地址，已拒绝连接。"},
      {{"::ffff:127.0.0.1"}, "LOCAL_ENDPOINT_FORBIDDEN", "本地服务主机解析到了非回环地址，已拒绝连接。"},
      {{"fe80::1%eth0"}, "LOCAL_ENDPOINT_FORBIDDEN", "本地服务主机解析到了非回环地址，已拒绝连接。"},
      {{"127.0.0.1", "not-an-address"}, "LOCAL_ENDPOINT_FORBIDDEN", "本地服务地址解析结果无效。"},
      {{"garbage", "10.0.0.1"}, "LOCAL_ENDPOINT_FORBIDDEN", "本地服务地址解析结果无效。"},
  };
  for (const auto& c : cases) {
    // A new resolver for each case keeps the record of questions at one entry.
    FakeResolver resolver;
    resolver.answers["localhost"] = c.answer;
    try {
      EXPECT_EQ(detail::validate_loopback_url("http://localhost:11434/v1", resolver.fn()),
                "http://localhost:11434/v1");
      // Catches a case that should have been refused. The reverse is caught below, where a real
      // code is compared with the empty one.
      EXPECT_TRUE(c.code.empty()) << c.answer[0] << " accepted";
    } catch (const LocalProviderError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.message(), c.message);
    }
    // Has to be an ASSERT, as the next line reads the first entry.
    ASSERT_EQ(resolver.asked.size(), 1u);
    EXPECT_EQ(resolver.asked[0], (std::pair<std::string, int>{"localhost", 11434}));
  }

  // With an empty table the lookup throws, which must surface as unreachable and not as forbidden.
  FakeResolver failing;
  try {
    detail::validate_loopback_url("http://localhost:1", failing.fn());
    FAIL() << "unresolvable host accepted";
  } catch (const LocalProviderError& error) {
    EXPECT_EQ(error.code(), "LOCAL_ENDPOINT_UNREACHABLE");
    EXPECT_EQ(error.message(), "无法解析本地服务地址。");
    // what() keeps the message as passed in and message() a copy cut to a maximum length; for a
    // text this short they agree.
    EXPECT_STREQ(error.what(), "无法解析本地服务地址。");
    // The resolver's own failure stays attached for diagnostics.
    EXPECT_THROW(std::rethrow_if_nested(error), std::runtime_error);
  }
}

// Only numeric hosts are asked, so the result does not hang on the machine's name setup. The
// one-element lists rely on the SOCK_STREAM hint: without a socket type, getaddrinfo can repeat an
// address for each type.
TEST(LoopbackUrlTest, SystemResolverAnswersNumericLoopback) {
  EXPECT_EQ(detail::validate_loopback_url("http://127.0.0.1:8080/v1"), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(system_resolve("127.0.0.1", 80), (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(system_resolve("::1", 80), (std::vector<std::string>{"::1"}));
}

TEST(IpAddressTest, ParsesStrictly) {
  EXPECT_TRUE(is_loopback(*parse_ip_address("127.0.0.1", false)));
  // The dotted tail fills the last 32 bits, which makes this ::1. The mapped form on the next line
  // keeps its ffff group and so differs.
  EXPECT_TRUE(is_loopback(*parse_ip_address("::0.0.0.1", false)));
  EXPECT_FALSE(is_loopback(*parse_ip_address("::ffff:127.0.0.1", false)));
  EXPECT_FALSE(is_loopback(*parse_ip_address("126.255.255.255", false)));
  // Zones are allowed here, so the list also shows that a zone may not be empty, hold a second "%"
  // or follow an IPv4 address. The "٠" is a non-ASCII digit zero, which must not count as a digit.
  for (const char* bad : {"127.0.0", "127.0.0.1.", "127.0.0.256", "01.0.0.1", "1..1.1", "٠.0.0.1", "::1%",
                          "::1%a%b", "1:::2", "127.0.0.1%lo", ""}) {
    EXPECT_FALSE(parse_ip_address(bad, true)) << bad;
  }
  EXPECT_FALSE(parse_ip_address("::1%lo", false));
  EXPECT_TRUE(parse_ip_address("::1%lo", true));
}

// Null, an empty string and an empty object all mean no headers; the other falsy values are
// refused in the next test.
TEST(CustomHeadersTest, AcceptsSafeHeadersInOrder) {
  EXPECT_TRUE(detail::validate_headers(Json()).empty());
  EXPECT_TRUE(detail::validate_headers("").empty());
  EXPECT_TRUE(detail::validate_headers(Json::object()).empty());

  // " X-Trace " trims to the same name as the last "X-Trace", so the later value takes over the
  // first one's place. "x-trace" stays separate because duplicates are matched by case.
  const Json raw = Json::parse(R"({" X-Trace ": " v1 ", "Authorization": "Bearer t", "Cookie": "a=\u0000\tb",
                                   "x-trace": "lower", "X-Trace": "later", "X-Num": 5})");
  // The explicit length of 5 is needed because the value holds a NUL, at which a plain literal
  // would end after "a=".
  const HeaderMap expected = {{"X-Trace", "later"},
                              {"Authorization", "Bearer t"},
                              {"Cookie", std::string("a=\0\tb", 5)},
                              {"x-trace", "lower"},
                              {"X-Num", "5"}};
  EXPECT_EQ(detail::validate_headers(raw), expected);

  Json many = Json::object();
  // Both limits are inclusive: 24 headers and 4096 characters pass, while 25 and 4097 are refused
  // below.
  for (int i = 0; i < 24; ++i) many["X-H" + std::to_string(i)] = "v";
  EXPECT_EQ(detail::validate_headers(many).size(), 24u);
  Json long_value = Json::object();
  long_value["X-Long"] = std::string(4096, 'v');
  EXPECT_EQ(detail::validate_headers(long_value)[0].second.size(), 4096u);
}

// A wrong type or too many headers gives the general message; a bad single header is named in its
// own, with a placeholder when the name is blank after trimming.
TEST(CustomHeadersTest, RefusesUnsafeHeaders) {
  const std::string invalid = "自定义请求头格式无效或数量过多。";
  Json too_many = Json::object();
  for (int i = 0; i < 25; ++i) too_many["X-H" + std::to_string(i)] = "v";
  struct Case {
    Json raw;
    std::string message;
  };
  auto one = [](const std::string& name, Json value) {
    Json o = Json::object();
    o[name] = std::move(value);
    return o;
  };
  // Forbidden names match in any case, yet the message keeps the caller's spelling, as "HOST"
  // shows. Line breaks in a value are refused because they would start a new header line.
  const Case cases[] = {
      {too_many, invalid},
      {Json(false), invalid},
      {Json(0), invalid},
      {Json::array(), invalid},
      {"X-A: b", invalid},
      {one("Host", "h"), "自定义请求头 Host 不安全或无效。"},
      {one("HOST", "h"), "自定义请求头 HOST 不安全或无效。"},
      {one("Transfer-Encoding", "chunked"), "自定义请求头 Transfer-Encoding 不安全或无效。"},
      {one("Proxy-Authorization", "x"), "自定义请求头 Proxy-Authorization 不安全或无效。"},
      {one("content-length", "1"), "自定义请求头 content-length 不安全或无效。"},
      {one("X A", "v"), "自定义请求头 X A 不安全或无效。"},
      {one("X:A", "v"), "自定义请求头 X:A 不安全或无效。"},
      {one("Ünïcode", "v"), "自定义请求头 Ünïcode 不安全或无效。"},
      {one(std::string(129, 'x'), "v"), "自定义请求头 " + std::string(129, 'x') + " 不安全或无效。"},
      {one("  ", "v"), "自定义请求头 (空) 不安全或无效。"},
      {one("X-Inject", "a\r\nHost: evil"), "自定义请求头 X-Inject 不安全或无效。"},
      {one("X-Inject", "a\nb"), "自定义请求头 X-Inject 不安全或无效。"},
      {one("X-Long", std::string(4097, 'v')), "自定义请求头 X-Long 不安全或无效。"},
  };
  for (const auto& c : cases) {
    try {
      detail::validate_headers(c.raw);
      ADD_FAILURE() << c.raw.dump() << " accepted";
    } catch (const LocalProviderError& error) {
      EXPECT_EQ(error.code(), "LOCAL_CAPABILITY_MISMATCH");
      EXPECT_EQ(error.message(), c.message) << c.raw.dump();
    }
  }
}

}  // namespace
}  // namespace qvn::local_providers
