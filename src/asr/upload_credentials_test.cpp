/*
 * Checks grant request building, expiration parsing, credential renewal and failure sorting, with
 * a fake vendor cloud and object store standing behind the provider. A provider test builds a
 * GrantFixture, shapes the cloud's answer through set_transform, set_ttl or enqueue, and calls
 * get_credentials. It then reads back the issued grant count, the descriptor and the "renewing"
 * console events, which together tell a cached answer from a first grant or a renewal. Delays are
 * tested by advancing a fake clock, so nothing sleeps.
 */
#include "asr/upload_credentials.h"

#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/dates.h"
#include "base/paths.h"
#include "testing/console_capture.h"
#include "testing/fake_oss.h"

namespace qvn::asr {
namespace {

using testing::FakeObjectStore;
using testing::FakeVendorCloud;
using testing::Reply;

constexpr const char* kRequestId = "0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a10";


// Folds the outcome into one string, so a single comparison covers both the code and the retryable
// flag. Only UploadError is caught: another exception type escapes and fails the test instead of
// passing as a code.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const UploadError& e) {
    return e.code + (e.retryable ? " retryable" : "");
  }
  return "no error";
}

// The order of members matters: cloud is built from store, so store has to come first. The
// provider gets a plain pointer to clock, so a test declares its provider after the fixture and
// thereby destroys it earlier.
struct GrantFixture {
  FakeObjectStore store;
  FakeVendorCloud cloud{store, "tok"};
  FakeClock clock;
  testing::ConsoleCapture console;

  std::unique_ptr<RefreshingUploadCredentials> provider(const std::string& path = "/in/audio.m4a") {
    GrantOptions o;
    o.clock = &clock;
    // The two added slashes make each provider test also cover a server URL that ends in slashes.
    return std::make_unique<RefreshingUploadCredentials>(cloud.url() + "//", "tok",
                                                         upload_grant_request(path, 1234, "tavro", kRequestId), o);
  }
  std::size_t renewing_events() const {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so other console events leave the count alone.
    for (const auto& e : console.partial_events()) n += e["state"] == "renewing";
    return n;
  }
};

// Compares the serialised text, so the order of the members counts as well as their values. The
// type follows the last extension with case ignored: "b.tar.WAV" gives audio/wav, while ".hidden"
// has no extension and ".aac" is not a mapped one, so both fall back to application/octet-stream.
TEST(UploadGrantRequest, NameTypeAndOrder) {
  struct Case {
    const char* path;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"/a/sub/Song.MP3", "Song.MP3", "audio/mpeg"}, {"x.m4a", "x.m4a", "audio/mp4"},
      {"/a/b.tar.WAV", "b.tar.WAV", "audio/wav"},   {"c.ogg", "c.ogg", "audio/ogg"},
      {"d.Flac", "d.Flac", "audio/flac"},           {"/a/noext", "noext", "application/octet-stream"},
      {"/a/.hidden", ".hidden", "application/octet-stream"}, {"e.aac", "e.aac", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    json::Json p = upload_grant_request(c.path, 42, "deepgram", kRequestId);
    EXPECT_EQ(json::dumps(p), fmt::format("{{\"file_name\": \"{}\", \"size\": 42, \"purpose\": \"deepgram\", "
                                          "\"content_type\": \"{}\", \"request_id\": \"{}\"}}",
                                          c.name, c.type, kRequestId));
  }
  // Leading dots do not start an extension: a name of dots alone has none, and "..x.MP3" still
  // yields ".mp3" from its last dot.
  EXPECT_EQ(paths::lower_extension("..."), "");
  EXPECT_EQ(paths::lower_extension("..x.MP3"), ".mp3");
}

// Every "Z" reads as "+00:00": one is UTC, more do not parse, and a
// megabyte of them is refused in one pass.
TEST(UploadGrantRequest, ExpirationReadsEveryZAsUtc) {
  constexpr double kMay1 = 1714564800;  // 2024-05-01T12:00:00Z
  const std::string many(1u << 20, 'Z');
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"2024-05-01T12:00:00Z", kMay1},
      {"2024-05-01T14:00:00+02:00", kMay1},
      {"2024-05-01T12:00:00ZZ", std::nullopt},
      {"2024-05-01T12:00:00" + many, std::nullopt},
      {many, std::nullopt},
  };
  // The failure message is cut to 30 characters, or a failing megabyte input would flood the log.
  for (const auto& [text, instant] : cases) EXPECT_EQ(expiration_instant(text), instant) << text.substr(0, 30);
}

TEST(RefreshingUploadCredentials, FirstGrantThenCacheThenRenewal) {
  GrantFixture f;
  auto p = f.provider();
  auto first = p->get_credentials();
  // The first grant is not a renewal and must stay silent; the event appears only once credentials
  // are being replaced.
  EXPECT_EQ(f.renewing_events(), 0u);
  auto req = f.cloud.grant_requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.json(), p->payload());
  EXPECT_EQ(p->descriptor()->at("endpoint"), f.store.endpoint());  // scheme and trailing "/" gone
  // The key ends in the request id plus the extension of the uploaded file name, here ".m4a" from
  // the fixture's default path.
  EXPECT_EQ(p->descriptor()->at("object_key"), std::string("asr/u42/") + kRequestId + ".m4a");

  // Compares pointers, so the cache has to hand out the very same object, not an equal copy.
  EXPECT_EQ(p->get_credentials(), first);  // cached: no request
  EXPECT_EQ(f.cloud.grants_issued(), 1u);

  p->invalidate();
  auto second = p->get_credentials();
  EXPECT_EQ(f.renewing_events(), 1u);
  EXPECT_NE(second->security_token, first->security_token);
  EXPECT_EQ(f.cloud.grants_issued(), 2u);
  // Searched after the renewal, when the console has been written to, so that a token or secret
  // leaking into the event text would be found.
  for (const auto& text : f.console.texts()) {
    EXPECT_EQ(text.find(second->security_token), std::string::npos);
    EXPECT_EQ(text.find(second->access_key_secret), std::string::npos);
  }
}

TEST(RefreshingUploadCredentials, RenewalDelayFollowsTheServersLifetime) {
  struct Case {
    std::optional<double> ttl;  // nullopt: no expiration member
    double delay;               // 0: refused
  };
  // The delay is the lifetime less 120 seconds, but at least 30: 3600 gives 3480, 150 gives 30,
  // and 121 would give 1 and is raised to 30. A lifetime of 120 or less is refused, and a grant
  // without an expiration is renewed after 180 seconds.
  const Case cases[] = {{std::nullopt, 180}, {3600, 3480}, {150, 30}, {121, 30}, {120, 0}, {-5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl ? *c.ttl : -1);
    // A new fixture for each case restarts the clock, the grant count and the captured events.
    GrantFixture f;
    if (c.ttl) f.cloud.set_ttl(*c.ttl);
    else f.cloud.set_transform([](json::Json& g, http::Headers&) { g["credentials"].erase("expiration"); });
    auto p = f.provider();
    if (c.delay == 0) {
      EXPECT_EQ(code_of([&] { p->get_credentials(); }), "ASR_UPLOAD_DESCRIPTOR");
      continue;
    }
    p->get_credentials();
    // One millisecond before the delay the cache must still answer. The second advance lands on
    // the delay itself, which already counts as due.
    f.clock.advance(c.delay - 0.001);
    p->get_credentials();
    EXPECT_EQ(f.cloud.grants_issued(), 1u);
    f.clock.advance(0.001);
    p->get_credentials();
    EXPECT_EQ(f.cloud.grants_issued(), 2u);
    EXPECT_EQ(f.renewing_events(), 1u);
  }
}

TEST(RefreshingUploadCredentials, StatusesBecomeCodedErrors) {
  // 408, 429 and 503 are worth another attempt, whereas 501 is not, although it is a server error
  // too. 201 is a failure as well: being a success status is not enough for a grant.
  const std::pair<int, const char*> cases[] = {
      {401, "ASR_UPLOAD_AUTH"},           {403, "ASR_UPLOAD_AUTH"},           {429, "ASR_UPLOAD_INIT retryable"},
      {503, "ASR_UPLOAD_INIT retryable"}, {408, "ASR_UPLOAD_INIT retryable"}, {404, "ASR_UPLOAD_INIT"},
      {501, "ASR_UPLOAD_INIT"},           {201, "ASR_UPLOAD_INIT"},           {302, "ASR_UPLOAD_INIT"},
  };
  // One provider goes through all the cases, since a refused request must leave no trace: the next
  // call asks again, the descriptor stays empty and no renewal is announced.
  GrantFixture f;
  auto p = f.provider();
  for (auto [status, code] : cases) {
    f.cloud.enqueue(Reply::text("{}", status));
    EXPECT_EQ(code_of([&] { p->get_credentials(); }), code) << status;
  }
  EXPECT_FALSE(p->descriptor());
  EXPECT_EQ(f.renewing_events(), 0u);  // still the first grant
  EXPECT_EQ(UploadError::of(ASR_UPLOAD_AUTH).what(),
            std::string("ASR_UPLOAD_AUTH: 登录或套餐授权无效，请重新登录并确认套餐状态"));
}

// Each row changes one aspect of a grant that is otherwise valid. The "as issued" row shows that
// the unchanged grant passes, so a refusal in another row comes from its edit.
TEST(RefreshingUploadCredentials, GrantValidation) {
  using Edit = std::function<void(json::Json&, http::Headers&)>;
  auto creds = [](const char* name, json::Json v) -> Edit {
    // Captures by value because the returned edit runs long after the helper's parameters are
    // gone.
    return [=](json::Json& g, http::Headers&) { g["credentials"][name] = v; };
  };
  auto member = [](const char* name, json::Json v) -> Edit {
    return [=](json::Json& g, http::Headers&) { g[name] = v; };
  };
  auto date = [](std::string v) -> Edit {
    // Replaces the whole header list, leaving Date as the only header of the reply.
    return [=](json::Json&, http::Headers& h) { h = {{"Date", v}}; };
  };
  // Building the keys from the requested id isolates the rule under test: "asr/../" plus this id
  // has the right prefix and ending, so only the ".." can get it refused.
  const std::string id = kRequestId;
  struct Case {
    const char* name;
    Edit edit;
    bool accepted;
  };
  const Case cases[] = {
      {"as issued", [](json::Json&, http::Headers&) {}, true},
      {"not an object", [](json::Json& g, http::Headers&) { g = json::Json::array({1}); }, false},
      {"success false", member("success", false), false},
      {"success missing", [](json::Json& g, http::Headers&) { g.erase("success"); }, false},
      {"key outside asr/", member("object_key", "tmp/" + id + ".m4a"), false},
      {"key with ..", member("object_key", "asr/../" + id + ".m4a"), false},
      {"key of another request", member("object_key", "asr/u/1b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a10.m4a"), false},
      {"key without extension", member("object_key", "asr/u/" + id), false},
      {"key not text", member("object_key", 5), false},
      {"bucket missing", [](json::Json& g, http::Headers&) { g.erase("bucket"); }, false},
      {"bucket empty", member("bucket", ""), false},
      {"endpoint bare scheme", member("endpoint", "https://"), false},
      {"endpoint http and slashes", member("endpoint", "http://127.0.0.1:1//"), true},
      {"credentials missing", [](json::Json& g, http::Headers&) { g.erase("credentials"); }, false},
      {"secret empty", creds("accessKeySecret", ""), false},
      {"secret a number", creds("accessKeySecret", 7), false},
      {"token missing", [](json::Json& g, http::Headers&) { g["credentials"].erase("securityToken"); }, false},
      {"expiration a number", creds("expiration", 3600), false},
      {"expiration unreadable", creds("expiration", "tomorrow"), false},
      {"empty expiration, valid Expiration",
       [](json::Json& g, http::Headers& h) {
         // Relies on Date being the first header of the fake's reply. The expiry is counted from
         // that time because the provider measures the lifetime from the server's clock.
         double issued = *dates::parse_http_date(h.at(0).value);
         // An empty "expiration" counts as absent, so the capitalised member is read instead. Its
         // 600 seconds are well above the 120 second minimum.
         g["credentials"]["expiration"] = "";
         g["credentials"]["Expiration"] = testing::iso8601_utc(issued + 600);
       },
       true},
      {"offset expiration",
       [](json::Json& g, http::Headers& h) {
         double issued = *dates::parse_http_date(h.at(0).value);
         // Writing the time one hour later and replacing "Z" with "+01:00" names the same instant,
         // issued + 600.
         std::string z = testing::iso8601_utc(issued + 600 + 3600);
         g["credentials"]["expiration"] = z.substr(0, z.size() - 1) + "+01:00";
       },
       true},
      {"Date unreadable", date("yesterday"), false},
      {"Date empty: local clock", date(""), true},  // the fake clock lies well before the expiry
  };
  for (const auto& c : cases) {
    GrantFixture f;
    f.cloud.set_transform(c.edit);
    auto p = f.provider();
    EXPECT_EQ(code_of([&] { p->get_credentials(); }), c.accepted ? "no error" : "ASR_UPLOAD_DESCRIPTOR") << c.name;
    // A refused grant must not be stored, so the descriptor exists exactly when the grant was
    // accepted.
    EXPECT_EQ(p->descriptor().has_value(), c.accepted) << c.name;
  }
  GrantFixture non_json;
  // A body that is not JSON is reported as a bad descriptor, not as a failed request.
  non_json.cloud.enqueue(Reply::text("<html>busy</html>"));
  EXPECT_EQ(code_of([&] { non_json.provider()->get_credentials(); }), "ASR_UPLOAD_DESCRIPTOR");
}

TEST(RefreshingUploadCredentials, WithoutDateTheLocalClockIssues) {
  GrantFixture f;
  // Runs for each reply, so the renewed grant also gets 1000 seconds from the clock's current
  // time. Without Date the wall clock gives the issue time, and renewal is due after 1000 - 120 =
  // 880 seconds.
  f.cloud.set_transform([&](json::Json& g, http::Headers& h) {
    h.clear();
    g["credentials"]["expiration"] = testing::iso8601_utc(f.clock.wall() + 1000);
  });
  auto p = f.provider();
  p->get_credentials();
  f.clock.advance(879.9);
  p->get_credentials();
  EXPECT_EQ(f.cloud.grants_issued(), 1u);
  f.clock.advance(0.1);
  p->get_credentials();
  EXPECT_EQ(f.cloud.grants_issued(), 2u);
}

// A renewal must keep the target of the accepted grant. When it names another bucket, the old
// descriptor stays, yet the old credentials are not handed out: the next call asks again and
// announces another renewal.
TEST(RefreshingUploadCredentials, RenewalNamingAnotherTargetIsRefusedAndStaysDue) {
  GrantFixture f;
  auto p = f.provider();
  auto first = p->get_credentials();
  f.cloud.set_transform([](json::Json& g, http::Headers&) { g["bucket"] = "other-bucket"; });
  p->invalidate();
  EXPECT_EQ(code_of([&] { p->get_credentials(); }), "ASR_UPLOAD_DESCRIPTOR");
  EXPECT_EQ(p->descriptor()->at("bucket"), f.store.bucket());
  EXPECT_EQ(code_of([&] { p->get_credentials(); }), "ASR_UPLOAD_DESCRIPTOR");  // asks again
  EXPECT_EQ(f.renewing_events(), 2u);
  // With the edit removed the cloud names the original bucket again, and the pending renewal
  // succeeds.
  f.cloud.set_transform(nullptr);
  EXPECT_NE(p->get_credentials(), first);
}

TEST(RefreshingUploadCredentials, ConcurrentCallersShareOneGrant) {
  GrantFixture f;
  auto p = f.provider();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates under them. The joins come before the slots are read.
  std::vector<std::shared_ptr<const oss::Credentials>> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = p->get_credentials(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.cloud.grants_issued(), 1u);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

TEST(ErrorKind, SortsFailures) {
  auto oss_error = [](long status, std::string code, std::string detail_code) {
    std::map<std::string, std::string> details;
    // Leaves "Code" out when no detail is given, so the rows cover both an absent entry and one
    // that disagrees with the error's own code.
    if (!detail_code.empty() || status == 0) details["Code"] = detail_code;
    return std::make_exception_ptr(oss::OssError(status, std::move(code), details, "", "x"));
  };
  struct Case {
    std::exception_ptr error;
    FailureKind kind;
  };
  // The detail "Code" outranks the error's code. 403 AccessDenied with detail SecurityTokenExpired
  // means renewing the credentials, while 503 ExpiredToken with detail AccessDenied does not, and
  // is sorted by its status as a network failure.
  const Case cases[] = {
      {std::make_exception_ptr(UploadError::of(ASR_UPLOAD_INIT, true)), FailureKind::Network},
      {std::make_exception_ptr(UploadError::of(ASR_UPLOAD_DESCRIPTOR)), FailureKind::Fatal},
      {oss_error(403, "AccessDenied", "SecurityTokenExpired"), FailureKind::Credentials},
      {oss_error(403, "ExpiredToken", ""), FailureKind::Credentials},
      {oss_error(400, "InvalidSecurityToken", ""), FailureKind::Credentials},
      {oss_error(503, "ExpiredToken", "AccessDenied"), FailureKind::Network},
      {oss_error(-2, "", ""), FailureKind::Network},
      {oss_error(503, "", ""), FailureKind::Network},
      {oss_error(501, "", ""), FailureKind::Fatal},
      {oss_error(403, "AccessDenied", "AccessDenied"), FailureKind::Fatal},
      {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open")), FailureKind::Fatal},
      {std::make_exception_ptr(http::HttpError(http::ErrorKind::Timeout, "read")), FailureKind::Network},
      {std::make_exception_ptr(http::HttpError(http::ErrorKind::Connect, "refused")), FailureKind::Network},
      {std::make_exception_ptr(http::HttpError(http::ErrorKind::Other, "bad url")), FailureKind::Fatal},
      {std::make_exception_ptr(std::logic_error("x")), FailureKind::Fatal},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Compares the names of the kinds, so a mismatch prints words, and the index identifies the
    // row.
    EXPECT_EQ(to_string(error_kind(cases[i].error)), to_string(cases[i].kind)) << i;
  }
}

}  // namespace
}  // namespace qvn::asr
