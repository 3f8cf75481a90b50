/*
 * Exercises the cloud session against a local fake HTTP server, with console output captured.
 * Tests queue replies or set a default one, build a separate CloudManager on the server's address,
 * set a token and sync. They then check the request sent, the values returned by lookups and the
 * exact console writes. Environment variables are shared by the whole process, so the fixture and
 * the tests clear the ones they use.
 */
#include "runtime/cloud_manager.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/console_capture.h"
#include "testing/fake_http.h"

namespace qvn::runtime {
namespace {

using testing::ConsoleCapture;
using testing::FakeHttpServer;
using testing::Reply;

constexpr const char* kPath = "/auth/config/keys";

// Gives each test its own server and console capture. The variables are process-wide, so one left
// set would change header or lookup results in a later test.
class CloudManagerTest : public ::testing::Test {
 protected:
  // The variable may be set in the shell that runs the tests, which would add a header no test
  // asked for.
  void SetUp() override { ::unsetenv("QVN_CLIENT_VERSION"); }
  void TearDown() override {
    for (const char* name : {"QVN_CLIENT_VERSION", "QVN_T_KEY", "QVN_T_EMPTY"}) ::unsetenv(name);
  }
  FakeHttpServer server;
  ConsoleCapture capture;
};

// Strips trailing slashes because sync_config appends a path that starts with one; otherwise the
// request target would begin with "//" and miss the registered reply.
std::string base_of(const FakeHttpServer& server) {
  std::string u = server.url("");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// A default reply serves all four loop rounds, so no reply has to be queued for each.
TEST_F(CloudManagerTest, SendsTheTokenAndTrimmedClientVersion) {
  server.set_default("GET", kPath, Reply::json({{"success", true}, {"keys", json::Json::object()}}));
  struct Case {
    const char* env;  // null: unset
    // Compared by count as well as by value, since a blank version must leave the header out, not
    // send it empty.
    const char* header;  // null: not sent
  } cases[] = {{nullptr, nullptr}, {"   ", nullptr}, {" 1.4.2\t", "1.4.2"}, {"", nullptr}};
  for (const auto& c : cases) {
    if (c.env != nullptr) {
      ::setenv("QVN_CLIENT_VERSION", c.env, 1);
    } else {
      ::unsetenv("QVN_CLIENT_VERSION");
    }
    CloudManager cm(base_of(server));
    // The leading space shows that the token is sent unchanged, unlike the version, which is
    // trimmed; hence two spaces after "Bearer" below.
    cm.set_token(" tok/en=");
    EXPECT_TRUE(cm.sync_config());
    auto req = server.last_request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, kPath);
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.header("Authorization"), "Bearer  tok/en=");
    EXPECT_EQ(req.header_count("X-QVN-Client-Version"), c.header ? 1u : 0u);
    if (c.header != nullptr) {
      EXPECT_EQ(req.header("X-QVN-Client-Version"), c.header);
    }
  }
  // Successful syncs print nothing.
  EXPECT_EQ(capture.out(), "");
}

// The queued replies are used in order, one for each sync: two keys, then one, then none.
TEST_F(CloudManagerTest, EachSuccessfulSyncReplacesTheKeys) {
  server.enqueue("GET", kPath,
                 Reply::json({{"success", true}, {"keys", {{"A", "1"}, {"B", "2"}}}, {"extra", 1}}));
  server.enqueue("GET", kPath, Reply::json({{"success", true}, {"keys", {{"B", "3"}}}}));
  // The number 1 passes as success because the check is for a non-falsy value, not for the boolean
  // true. The absent "keys" empties the map.
  server.enqueue("GET", kPath, Reply::json({{"success", 1}}));
  CloudManager cm(base_of(server));
  cm.set_token("t");
  ASSERT_TRUE(cm.sync_config());
  EXPECT_EQ(cm.get_config("A"), "1");
  EXPECT_EQ(cm.get_config("B"), "2");
  ASSERT_TRUE(cm.sync_config());
  // "A" was in the first reply only, so getting the default proves that the map is replaced and
  // not merged.
  EXPECT_EQ(cm.get_config("A", "dflt"), "dflt");
  EXPECT_EQ(cm.get_config("B"), "3");
  ASSERT_TRUE(cm.sync_config());
  EXPECT_TRUE(cm.synced_config().empty());
  EXPECT_TRUE(cm.get_config("B").is_null());
}

// Every case first syncs a good map and then a failing reply, so the lookup afterwards can tell a
// kept map from a cleared one.
TEST_F(CloudManagerTest, FailuresPrintOneLineAndKeepTheEarlierKeys) {
  struct Case {
    const char* name;
    Reply reply;
    // A line that ends in a newline is the complete output. One without is only a prefix, because
    // the exception text after it comes from elsewhere and is not fixed here.
    std::string line;  // expected console output
  } cases[] = {
      {"401", Reply::text("{\"detail\": \"expired\"}", 401),
       "❌ [CloudManager] Sync failed: {\"detail\": \"expired\"}\n"},
      {"500", Reply::text("boom\nsecond line", 500), "❌ [CloudManager] Sync failed: boom\nsecond line\n"},
      {"success false", Reply::json({{"success", false}, {"keys", {{"A", "x"}}}}),
       "❌ [CloudManager] Sync failed: {\"success\": false, \"keys\": {\"A\": \"x\"}}\n"},
      {"success missing", Reply::text("{}"), "❌ [CloudManager] Sync failed: {}\n"},
      {"not json", Reply::text("<html>"), "❌ [CloudManager] Exception during sync: "},
      {"array", Reply::text("[1, 2]"), "❌ [CloudManager] Exception during sync: "},
      {"keys not an object", Reply::text("{\"success\": true, \"keys\": [\"A\"]}"),
       "❌ [CloudManager] Exception during sync: "},
  };
  for (auto& c : cases) {
    server.enqueue("GET", kPath, Reply::json({{"success", true}, {"keys", {{"A", "kept"}}}}));
    server.enqueue("GET", kPath, c.reply);
    CloudManager cm(base_of(server));
    cm.set_token("t");
    ASSERT_TRUE(cm.sync_config()) << c.name;
    // Drops whatever the first sync wrote, so that the write count below covers the failure alone.
    capture.clear();
    EXPECT_FALSE(cm.sync_config()) << c.name;
    EXPECT_EQ(cm.get_config("A"), "kept") << c.name;
    auto texts = capture.texts();
    // One printed line arrives as two writes, the text and then its line end. A body with a
    // newline inside, as in the "500" case, is still a single text write.
    ASSERT_EQ(texts.size(), 2u) << c.name;
    EXPECT_EQ(texts[1], "\n");
    if (c.line.ends_with("\n")) {
      EXPECT_EQ(capture.out(), c.line) << c.name;
    } else {
      EXPECT_TRUE(texts[0].starts_with(c.line)) << c.name << ": " << texts[0];
      // Requires some exception text after the prefix without fixing its wording.
      EXPECT_GT(texts[0].size(), c.line.size()) << c.name;
    }
  }
}

TEST_F(CloudManagerTest, SlowReplyTimesOut) {
  // The lambda is called at once; it only serves to set the delay on the reply before it is handed
  // over.
  server.set_default("GET", kPath, [] {
    Reply r = Reply::json({{"success", true}});
    r.delay_before_head = 1.0;
    return r;
  }());
  // The reply is held back for 1.0 while the second timeout is 0.2, so the request gives up first.
  // The exception must end up as a printed line and a false result, not leave sync_config.
  CloudManager cm(base_of(server), http::Timeouts{1, 0.2});
  cm.set_token("t");
  EXPECT_FALSE(cm.sync_config());
  EXPECT_TRUE(capture.out().starts_with("❌ [CloudManager] Exception during sync: ")) << capture.out();
}

TEST_F(CloudManagerTest, ConnectionRefused) {
  std::string base;
  {
    // The inner block destroys this server before the request is made, leaving an address where it
    // no longer listens.
    FakeHttpServer gone;
    base = base_of(gone);
  }
  CloudManager cm(base);
  cm.set_token("t");
  EXPECT_FALSE(cm.sync_config());
  EXPECT_TRUE(capture.out().starts_with("❌ [CloudManager] Exception during sync: ")) << capture.out();
}

// Covers both ways to have no token: never set, and set to an empty string. Each sync must warn on
// standard error, leave standard output empty and send no request.
TEST_F(CloudManagerTest, NoTokenSkipsTheRequest) {
  CloudManager cm(base_of(server));
  EXPECT_FALSE(cm.get_token());
  EXPECT_FALSE(cm.sync_config());
  cm.set_token("");
  // An empty token is still stored, so get_token tells it apart from one that was never set.
  EXPECT_EQ(cm.get_token(), "");
  EXPECT_FALSE(cm.sync_config());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.texts(console::Stream::Err),
            (std::vector<std::string>{"No token provided. Skipping cloud sync.\n",
                                      "No token provided. Skipping cloud sync.\n"}));
}

// Walks the lookup order on one key, first with nothing set, then with the environment, then with
// a synchronised value. The other keys probe which synchronised values count as empty.
TEST_F(CloudManagerTest, GetConfigPrecedence) {
  server.enqueue("GET", kPath,
                 Reply::json({{"success", true},
                              {"keys",
                               {{"QVN_T_KEY", "cloud"},
                                {"E_STR", ""},
                                {"E_ZERO", 0},
                                {"E_FALSE", false},
                                {"E_NULL", nullptr},
                                {"E_ARR", json::Json::array()},
                                {"E_OBJ", json::Json::object()},
                                {"BLANK", " "},
                                {"NUM", 5}}}}));
  CloudManager cm(base_of(server));
  EXPECT_TRUE(cm.get_config("QVN_T_KEY").is_null()) << "before any sync";
  ::setenv("QVN_T_KEY", "env", 1);
  EXPECT_EQ(cm.get_config("QVN_T_KEY", "d"), "env");
  cm.set_token("t");
  ASSERT_TRUE(cm.sync_config());
  // The environment variable is still "env" here, so this shows that the synchronised value wins.
  EXPECT_EQ(cm.get_config("QVN_T_KEY", "d"), "cloud");
  // A single space is not empty, so it is returned as it stands and hides the default.
  EXPECT_EQ(cm.get_config("BLANK"), " ");
  EXPECT_EQ(cm.get_config("NUM"), 5);
  EXPECT_EQ(cm.get_config_text("NUM"), "5");
  EXPECT_EQ(cm.get_config_text("BLANK", "d"), " ");
  // With no default given, the text form yields "", whereas get_config yields null for the same
  // key.
  EXPECT_EQ(cm.get_config_text("QVN_T_UNSET"), "");
  EXPECT_EQ(cm.get_config_text("QVN_T_UNSET", "d"), "d");
  // Each of these keys is in the synchronised map with a falsy value. With the variable unset the
  // default must win; with it set, the environment must.
  for (const char* key : {"E_STR", "E_ZERO", "E_FALSE", "E_NULL", "E_ARR", "E_OBJ"}) {
    ::unsetenv(key);
    EXPECT_EQ(cm.get_config(key, "d"), "d") << key;
    ::setenv(key, "env", 1);
    EXPECT_EQ(cm.get_config(key, "d"), "env") << key;
    ::unsetenv(key);
  }
  ::setenv("QVN_T_EMPTY", "", 1);
  // An environment variable set to "" still beats the default, unlike an empty synchronised value.
  EXPECT_EQ(cm.get_config("QVN_T_EMPTY", "d"), "");
  EXPECT_TRUE(cm.get_config("QVN_T_UNSET").is_null());
}

// Calling get_instance here also loads ".env" from the working folder. Comparing addresses shows
// that both accessors reach the same object.
TEST(CloudManagerInstance, OneInstancePerProcess) {
  CloudManager& a = CloudManager::get_instance();
  EXPECT_EQ(&a, &cloud_manager());
  EXPECT_EQ(a.base_url(), CLOUD_API_BASE_URL);
  // A trailing slash would double the one that starts the path added by sync_config.
  EXPECT_FALSE(std::string(CLOUD_API_BASE_URL).ends_with("/"));
}

}  // namespace
}  // namespace qvn::runtime
