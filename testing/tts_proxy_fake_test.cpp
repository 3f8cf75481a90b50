/*
 * Checks the fake over real loopback HTTP: scripted and default replies, the recorded calls, the
 * failures a client sees and many requests at once. post() sends one request in a session of its
 * own, so the threads of the last test share none. Reply bodies and sizes are compared with the
 * static builders, whose tone bytes stay the same throughout one process.
 */
#include "testing/tts_proxy_fake.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"

namespace qvn::testing {
namespace {

// b comes before a in the default body, so keys() can show that the sent order, not alphabetical
// order, is kept.
http::Response post(const std::string& url, const std::string& body = R"({"b": 1, "a": 2})") {
  http::Session session;
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  return session.send(r);
}

TEST(TtsProxyFake, ScriptsRepliesPerBaseAndRecordsCalls) {
  TtsProxyFake fake;
  fake.enqueue(TtsProxyFake::VCLONE, TtsProxyFake::failure(503, "busy"));
  EXPECT_EQ(post(fake.base_url(TtsProxyFake::VCLONE) + "/generate").status, 503);
  http::Response mp3 = post(fake.base_url(TtsProxyFake::VCLONE) + "/generate");
  EXPECT_EQ(mp3.status, 200);
  EXPECT_EQ(mp3.body, TtsProxyFake::mp3().body);
  EXPECT_EQ(mp3.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(post(fake.base_url(TtsProxyFake::INDEXTTS2) + "/generate").status, 200);

  auto vc = fake.calls(TtsProxyFake::VCLONE);
  ASSERT_EQ(vc.size(), 2u);
  EXPECT_EQ(vc[0].keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(vc[0].authorization(), "Bearer t");
  EXPECT_LE(vc[0].arrived, vc[1].arrived);
  EXPECT_EQ(fake.calls().size(), 3u);

  for (std::size_t n : {1000u, 1001u}) EXPECT_EQ(TtsProxyFake::mp3_of_size(n).body.size(), n);
  EXPECT_EQ(TtsProxyFake::mp3_of_almost_no_audio().body.size(), 1500u);
  EXPECT_EQ(fake.cloud()->get_config("VCLONE_BASE_URL"), fake.base_url(TtsProxyFake::VCLONE));
}

TEST(TtsProxyFake, CutOffStreamsAndClosedPortsFailTheClient) {
  TtsProxyFake fake;
  // Half a second at 32 kbit/s is about 2000 bytes, so 500 ends the body partway.
  fake.enqueue(TtsProxyFake::ELEVENLABS, TtsProxyFake::cut_off(500));
  EXPECT_THROW(post(fake.base_url(TtsProxyFake::ELEVENLABS) + "/generate"), http::HttpError);
  try {
    post(TtsProxyFake::closed_port_url() + "/vc/generate");
    ADD_FAILURE() << "a closed port answered";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind, http::ErrorKind::Connect);
  }
}

// Twelve requests held open at once: every one is being answered before
// any reply goes out (the replies wait until the fake stops).
TEST(TtsProxyFake, AnswersTwelveRequestsAtOnce) {
  auto fake = std::make_unique<TtsProxyFake>();
  Reply held = TtsProxyFake::mp3();
  // The delay has to outlast the wait below, or early replies could lower the peak.
  held.delay_before_head = 60;
  fake->set_default(TtsProxyFake::INDEXTTS2, held);
  const std::string url = fake->base_url(TtsProxyFake::INDEXTTS2) + "/generate";
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([url] {
      try {
        post(url);
      } catch (const http::HttpError&) {
        // the fake hangs up when it stops
      }
    });
  }
  // EXPECT rather than ASSERT: returning here would destroy joinable threads, which ends the
  // process.
  EXPECT_TRUE(fake->wait_for_calls(12, 20));
  EXPECT_EQ(fake->peak_in_flight(), 12);
  // Stopping the fake first releases the held clients; joining first would wait out the delay.
  fake.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace qvn::testing
