/*
 * Drives the fake HTTP server through real client sessions and checks the order in which it picks
 * an answer, its in-flight counts and its record of an HTTPS multipart request. A last test checks
 * that a temporary directory goes away with its object.
 */
#include "testing/fake_http.h"

#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"
#include "testing/temp_dir.h"

namespace qvn::testing {
namespace {

TEST(FakeHttpServer, QueueThenHandlerThenDefault) {
  FakeHttpServer server;
  server.enqueue("GET", "/r", Reply::text("first"));
  server.enqueue("GET", "/r", Reply::text("second", 201));
  // This pattern matches GET /r as well, so the third request below also shows that a handler goes
  // before a default, whichever was set first.
  server.set_default("*", "*", Reply::text("anything"));
  server.on("GET", "/r", [](const RecordedRequest& req) { return Reply::text("handled " + req.query_string); });
  http::Session session;
  EXPECT_EQ(session.get(server.url("/r")).body, "first");
  auto second = session.get(server.url("/r"));
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(session.get(server.url("/r"), {{"x", "1"}}).body, "handled x=1");
  EXPECT_EQ(session.get(server.url("/other")).body, "anything");
  auto recs = server.requests();
  // Stops the test here on a wrong count, since recs[3] below needs four entries: three for /r,
  // then /other.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].path, "/other");
}

TEST(FakeHttpServer, CountsRequestsInFlight) {
  FakeHttpServer server;
  constexpr int kClients = 4;
  std::latch all_in(kClients);
  server.on("GET", "/wait", [&](const RecordedRequest&) {
    // No handler passes until all four have arrived, which makes a peak of exactly 4 certain. A
    // server that took requests one at a time would hang here.
    all_in.arrive_and_wait();
    return Reply::text("done");
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      http::Session session;
      EXPECT_EQ(session.get(server.url("/wait")).body, "done");
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(server.peak_in_flight(), kClients);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kClients));
}

TEST(FakeHttpServer, HttpsKeepsMultipartParts) {
  FakeHttpServer server(FakeHttpServer::Options{true});
  http::SessionOptions options;
  options.ca_file = server.ca_file();
  http::Session session(options);
  http::Request request;
  request.method = "POST";
  request.url = server.url("/up");
  // The first part is a plain field without a filename and the second a file, so both forms go
  // through the parser.
  request.multipart = {{"a", "1", "", std::nullopt, std::nullopt}, {"b", "two", "", "b.txt", "text/plain"}};
  ASSERT_EQ(session.send(request).status, 200);
  auto rec = server.last_request();
  EXPECT_FALSE(rec.raw_headers);
  auto parts = rec.multipart();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "b");
  EXPECT_EQ(parts[1].filename, "b.txt");
  EXPECT_EQ(parts[1].data, "two");
}

TEST(TempDir, RemovedWithItsContent) {
  // Declared outside the block so the path can still be checked once dir is destroyed.
  std::filesystem::path where;
  {
    TempDir dir;
    where = dir.path();
    auto file = dir.write("a/b.txt", "x");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    // Created while dir still exists, so the two must get different paths.
    TempDir other;
    EXPECT_NE(other.path(), where);
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace
}  // namespace qvn::testing
