/*
 * Runs the machine first pass against a fake translator service and checks both the requests it
 * sends and the drafts it returns. The fixture ties together the fake, a cloud session pointing at
 * it, a fake clock and a console capture; options() hands the session and the clock to the code
 * under test. Replies that a test queues are served in order, after which the fake goes back to
 * translating by itself, prefixing each line with the language code. The table tests run their
 * cases on one fixture, so they compare request counts with a value taken before the call.
 */
#include "translation/ms_translate.h"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "runtime/cloud_manager.h"
#include "testing/console_capture.h"
#include "testing/fake_translator.h"
#include "testing/scoped_env.h"

namespace qvn::translation {
namespace {

using testing::FakeTranslatorService;
using testing::Reply;
using testing::ScopedEnv;
using Lines = std::vector<std::optional<std::string>>;

// An entry of nullopt means the variable is unset, so routes configured on the machine running the
// tests cannot change the outcome. A setting that route selection starts to read has to be added
// here.
const std::vector<ScopedEnv::Entry> kNoSettings = {
    {"TRANSLATOR_PROXY_URL", std::nullopt},          {"MICROSOFT_TRANSLATOR_KEY", std::nullopt},
    {"MICROSOFT_TRANSLATOR_ENDPOINT", std::nullopt}, {"MICROSOFT_TRANSLATOR_REGION", std::nullopt},
    {"LLM_ECS_PROXY_DOMAIN", std::nullopt},
};

std::vector<std::string> lines_of(std::size_t n, std::size_t width) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = fmt::format("{}", i);
    out.push_back(s + std::string(width - s.size(), 'a'));
  }
  return out;
}

// Gives the cue count of every request the fake has received since it was created, not just those
// of the latest call. Cues travel joined by newlines in one Text value, so three cues show up as
// two newlines plus one.
std::vector<std::size_t> request_line_counts(const FakeTranslatorService& fake) {
  std::vector<std::size_t> out;
  for (const auto& r : fake.requests()) {
    const std::string text = r.json()[0]["Text"].get<std::string>();
    out.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  }
  return out;
}

// Each test gets a fresh fixture, signed in with a token, so the proxy route is the starting point
// and a test that wants another route has to change the session or the environment.
class MsTranslateTest : public ::testing::Test {
 protected:
  MsTranslateTest() {
    // The cloud session talks to the fake, so its default proxy URL is the
    // fake's proxy path.
    cloud.set_token("user-token");
  }
  // The options hold pointers to the fixture's members, so later changes to the session or the
  // clock are seen without asking for new options.
  WrOptions options() { return WrOptions{&cloud, &clock}; }
  void use_direct_route() {
    cloud.set_token("");
    env.set("MICROSOFT_TRANSLATOR_KEY", "ms-key");
    env.set("MICROSOFT_TRANSLATOR_ENDPOINT", fake.endpoint() + "//");
  }

  // Declaration order matters here: the environment is cleared first, and the fake must exist
  // before the cloud session, which is built from its base URL. Destruction runs the other way, so
  // the session goes before the service it points at.
  ScopedEnv env{kNoSettings};
  FakeTranslatorService fake;
  runtime::CloudManager cloud{fake.base_url()};
  FakeClock clock;
  testing::ConsoleCapture console;
};

TEST_F(MsTranslateTest, LanguageNamesAreExactKeys) {
  EXPECT_EQ(lang_name_to_code().size(), 70u);
  for (const char* yes : {"Chinese", "Serbian", "Chichewa", "Welsh"}) EXPECT_TRUE(is_supported_language(yes)) << yes;
  for (const char* no : {"chinese", "Chinese ", " Chinese", "Chin", "Traditional Chinese", ""}) {
    EXPECT_FALSE(is_supported_language(no)) << no;
  }
  EXPECT_EQ(lang_name_to_code().at("Serbian"), "sr-Latn");
  EXPECT_EQ(lang_name_to_code().at("Norwegian"), "nb");
  EXPECT_EQ(lang_name_to_code().at("Filipino"), "fil");
  // The list of lines is empty, yet the call must still throw: the language is checked before the
  // shortcut for having nothing to send.
  try {
    translate_lines(Lines{}, "Klingon", options());
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Language not supported by WR translator: Klingon");
  }
}

TEST_F(MsTranslateTest, ChunksByLinesAndCodePoints) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::size_t> per_request;
  };
  std::vector<std::string> long_between = {"short", std::string(4600, 'L'), "next"};
  // Each case aims at one limit. Lines of 10 reach 200 lines at about 2200 characters, so the line
  // limit cuts them. Of the lines of 99, 45 with their newlines come to 4500 at most, while a 46th
  // would pass the limit. The 100 Chinese lines are about 3000 code points but over 8000 bytes in
  // UTF-8, so counting bytes would split them.
  const Case cases[] = {
      {"201 lines of 10", lines_of(201, 10), {200, 1}},
      {"lines of 99 go 45 to a request", lines_of(91, 99), {45, 45, 1}},
      {"a line over the limit goes alone", long_between, {1, 1, 1}},
      {"code points, not bytes", std::vector<std::string>(100, "\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60"
                                                                 "\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60"
                                                                 "\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60"),
       {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fake.request_count();
    const auto out = translate_lines(c.lines, "German", options());
    ASSERT_EQ(out.size(), c.lines.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], "de:" + c.lines[i]);
    auto counts = request_line_counts(fake);
    // Drops the counts left by earlier cases, since the fake keeps its requests for the whole
    // test.
    EXPECT_EQ(std::vector<std::size_t>(counts.begin() + static_cast<std::ptrdiff_t>(before), counts.end()),
              c.per_request);
  }
}

TEST_F(MsTranslateTest, BlankLinesKeepTheirPlacesAndNeverTravel) {
  // Newlines and tabs inside a cue must become single spaces, because a raw newline in the request
  // would read as a cue boundary. The last entry is an ideographic space, which has to count as
  // blank too.
  const Lines lines = {"  two \n  words ", std::nullopt, " \t", "", "third\tline", "\u3000"};
  EXPECT_EQ(translate_lines(lines, "French", options()),
            (std::vector<std::string>{"fr:two words", "", "", "", "fr:third line", ""}));
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].body, R"([{"Text": "two words\nthird line"}])");

  // Nothing to send: no route is needed either.
  cloud.set_token("");
  // With the token cleared and no key set, building a route would throw, so a normal return shows
  // that the route is built after the blank lines are dropped.
  EXPECT_EQ(translate_lines(Lines{"", std::nullopt, " "}, "French", options()),
            (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(translate_lines(Lines{}, "French", options()).empty());
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(MsTranslateTest, RouteTable) {
  // One row of the route table. A token of nullopt stands for a session that was never given one,
  // as opposed to an empty token; an error of "@" marks a row where just the route is built.
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::vector<ScopedEnv::Entry> settings;
    std::string path;  // "" when no request may be sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  const std::string kNoRoute =
      "No translator route available: need a session token for the proxy or MICROSOFT_TRANSLATOR_KEY in local .env";
  const std::string kUntrusted =
      "Translator proxy URL is not on the vendor cloud's domain; the session token is not sent there";
  // The extra slashes in the configured URLs must be gone by the time the request arrives, which
  // the path comparison below checks. A token takes precedence when a key is set as well.
  const Case cases[] = {
      {"token wins over a key, default proxy URL", "user-token", {{"MICROSOFT_TRANSLATOR_KEY", "ms-key"}},
       "/auth/proxy/translator", {{"Authorization", "Bearer user-token"}, {"Content-Type", "application/json"}}, ""},
      {"configured proxy URL loses its slashes", "user-token", {{"TRANSLATOR_PROXY_URL", fake.proxy_url() + "//"}},
       "/auth/proxy/translator", {{"Authorization", "Bearer user-token"}, {"Content-Type", "application/json"}}, ""},
      {"direct with a key", "", {{"MICROSOFT_TRANSLATOR_KEY", "ms-key"},
                                 {"MICROSOFT_TRANSLATOR_ENDPOINT", fake.endpoint() + "/"}},
       "/translate", {{"Ocp-Apim-Subscription-Key", "ms-key"}, {"Content-Type", "application/json"}}, ""},
      {"direct with a region", std::nullopt,
       {{"MICROSOFT_TRANSLATOR_KEY", "ms-key"}, {"MICROSOFT_TRANSLATOR_ENDPOINT", fake.endpoint()},
        {"MICROSOFT_TRANSLATOR_REGION", "westeurope"}},
       "/translate",
       {{"Ocp-Apim-Subscription-Key", "ms-key"}, {"Content-Type", "application/json"},
        {"Ocp-Apim-Subscription-Region", "westeurope"}},
       ""},
      {"empty region sends none", "", {{"MICROSOFT_TRANSLATOR_KEY", "ms-key"},
                                       {"MICROSOFT_TRANSLATOR_ENDPOINT", fake.endpoint()},
                                       {"MICROSOFT_TRANSLATOR_REGION", ""}},
       "/translate", {{"Ocp-Apim-Subscription-Key", "ms-key"}, {"Content-Type", "application/json"}}, ""},
      {"no token, no key", "", {}, "", {}, kNoRoute},
      {"proxy URL off the vendor's hosts", "user-token", {{"TRANSLATOR_PROXY_URL", "http://localhost:9/x"}}, "", {},
       kUntrusted},
      {"proxy URL on the configured domain", "user-token",
       {{"TRANSLATOR_PROXY_URL", "http://translator.example.com/x"}, {"LLM_ECS_PROXY_DOMAIN", "example.com"}}, "",
       {}, "@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lays the row's settings over the cleared environment for one pass of the loop; the row
    // without token and key relies on the earlier rows' settings being gone again.
    ScopedEnv scoped(c.settings);
    // Assigning a new session keeps the address of the member, so the pointer that options() hands
    // out stays valid.
    if (c.token) cloud.set_token(*c.token); else cloud = runtime::CloudManager(fake.base_url());
    if (c.error == "@") {
      // Trusted, so the route is built (nothing is sent).
      EXPECT_EQ(_build_request("de", options()).url, "http://translator.example.com/x");
      continue;
    }
    const auto before = fake.request_count();
    try {
      EXPECT_EQ(translate_lines(Lines{"Hi"}, "Serbian", options()), (std::vector<std::string>{"sr-Latn:Hi"}));
      // Reached when nothing was thrown, so a row that expects an error fails here. An
      // std::invalid_argument is not a runtime_error and would escape the handler below.
      EXPECT_TRUE(c.error.empty());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    if (c.path.empty()) {
      // A refused route must fail before anything is sent, not after a failed attempt.
      EXPECT_EQ(fake.request_count(), before);
      continue;
    }
    ASSERT_EQ(fake.request_count(), before + 1);
    const auto r = fake.requests().back();
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query_string, "api-version=3.0&to=sr-Latn&includeSentenceLength=true");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
    // The region header is expected just in the row that lists three headers; the row with an
    // empty region checks that no blank header is sent.
    EXPECT_EQ(r.header_count("Ocp-Apim-Subscription-Region"), c.headers.size() == 3 ? 1u : 0u);
    // The two credentials must not mix: the session token belongs to the proxy and the
    // subscription key to the direct endpoint.
    if (c.path == "/translate") {
      EXPECT_EQ(r.header_count("Authorization"), 0u);
    } else {
      EXPECT_EQ(r.header_count("Ocp-Apim-Subscription-Key"), 0u);
    }
  }
}

TEST_F(MsTranslateTest, RetryTable) {
  Reply closed;
  closed.close_without_reply = true;
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::size_t requests;
    std::vector<double> sleeps;
    std::string error;  // prefix; "" when the call succeeds
  };
  // The pauses grow by 1.5 seconds per failed attempt, and none follows the last one, so three
  // attempts give {1.5, 3.0}. Status 429, the 5xx codes, dropped connections and unreadable bodies
  // are tried again. Other 4xx codes stop at once, as does valid JSON of the wrong shape. Rows
  // with fewer replies than requests end on the fake's own translation.
  const Case cases[] = {
      {"503 then 200", {Reply::text("busy", 503)}, 2, {1.5}, ""},
      {"429 every time", {Reply::text("slow", 429), Reply::text("slow", 429), Reply::text("slow down", 429)}, 3,
       {1.5, 3.0}, "WR translate failed after retries: HTTP 429: slow down"},
      {"500, 502, then 200", {Reply::text("a", 500), Reply::text("b", 502)}, 3, {1.5, 3.0}, ""},
      {"400 stops at once", {Reply::text(std::string(250, 'e'), 400)}, 1, {},
       "WR translate failed: HTTP 400: " + std::string(200, 'e')},
      {"401 stops at once", {Reply::text("denied", 401)}, 1, {}, "WR translate failed: HTTP 401: denied"},
      {"200 that is no JSON is retried", {Reply::text("<html>"), Reply::text("<html>"), Reply::text("<html>")}, 3,
       {1.5, 3.0}, "WR translate failed after retries: "},
      {"closed connections are retried", {closed, closed}, 3, {1.5, 3.0}, ""},
      {"wrong shape is not retried", {Reply::json(json::Json{{"text", "x"}})}, 1, {}, "WR reply has no"},
      {"no translations", {Reply::json(json::Json::array({json::Json{{"translations", json::Json::array()}}}))}, 1,
       {}, "WR reply has no translation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must use up the replies it queues, or the rest would be served to the next row.
    for (const auto& r : c.replies) fake.enqueue(r);
    const auto before = fake.request_count();
    // The clock is shared by all rows and records the pauses it was asked for instead of waiting.
    clock.slept.clear();
    try {
      EXPECT_EQ(translate_lines(Lines{"Hi", "there"}, "German", options()),
                (std::vector<std::string>{"de:Hi", "de:there"}));
      EXPECT_TRUE(c.error.empty());
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.error.empty()) << e.what();
      // Compares the start of the message, because some texts go on with details such as the
      // parser's own wording.
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(fake.request_count() - before, c.requests);
    EXPECT_EQ(clock.slept, c.sleeps);
  }
}

TEST_F(MsTranslateTest, LineCountMismatchIsRealignedBySentenceLengths) {
  // Makes the next reply come back with two lines for three cues, so the cues have to be cut out
  // by the sentence lengths.
  fake.enqueue_merged_lines();
  const std::vector<std::string> lines = {"One sentence here.", "Second line.", "Third."};
  EXPECT_EQ(translate_lines(lines, "French", options()),
            (std::vector<std::string>{"fr:One sentence here.", "fr:Second line.", "fr:Third."}));
  EXPECT_EQ(console.out(), "[WRTranslate] Line count mismatch (2 vs 3), using sentLen alignment\n");

  // Without sentence lengths the alignment has nothing to go on.
  json::Json reply = json::Json::array({json::Json{{"translations", json::Json::array({{{"text", "a b"}}})}}});
  fake.enqueue(Reply::json(reply));
  try {
    translate_lines(lines, "French", options());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WR translation alignment failed");
  }
  // Every integer is a length, beyond 64 bits too.
  fake.enqueue(Reply::text(
      R"([{"translations": [{"text": "XYZ", "sentLen": {"srcSentLen": [2, 18446744073709551616, 2], )"
      R"("transSentLen": [2, 1, 100000000000000000000000]}}]}])"));
  // The first length pair gives "XY" to the first cue and the second leaves "Z" to the other; the
  // third finds no text left. The large source length is 2 to the power of 64, which would turn
  // into 0 if it were cut to 64 bits.
  EXPECT_EQ(translate_lines(Lines{"ab", "cd"}, "French", options()), (std::vector<std::string>{"XY", "Z"}));
  // A one-line chunk without text is an empty draft.
  fake.enqueue(Reply::json(json::Json::array({json::Json{{"translations", json::Json::array({json::Json::object()})}}})));
  EXPECT_EQ(translate_lines(Lines{"x"}, "French", options()), (std::vector<std::string>{""}));
}

TEST_F(MsTranslateTest, AFailedLaterChunkDiscardsEverything) {
  // 450 lines: chunks of 200, 200 and 50; the third is refused.
  fake.enqueue_translation();
  // Both successes are queued explicitly so that the refusal lands on the third request.
  fake.enqueue_translation();
  fake.enqueue(Reply::text("nope", 400));
  try {
    translate_lines(lines_of(450, 10), "German", options());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WR translate failed: HTTP 400: nope");
  }
  // The refused chunk shows up once, as a 400 is not retried, and the drafts of the first two
  // chunks are lost with the exception.
  EXPECT_EQ(request_line_counts(fake), (std::vector<std::size_t>{200, 200, 50}));
}

}  // namespace
}  // namespace qvn::translation
