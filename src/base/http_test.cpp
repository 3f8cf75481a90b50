/*
 * Runs HTTP sessions against loopback servers that play back scripted replies, and checks both
 * what the caller gets back and what went over the wire. A typical test queues a Reply for a
 * method and path, sends a Request through a Session, then reads the server's record of that
 * request. Replies have to be queued before the send that uses them, and the request counts depend
 * on the sends made so far. Expected transport failures mostly pass through failure_kind, which
 * reduces the thrown HttpError to its kind. Time-outs and drip rates are fractions of a second to
 * a few seconds, chosen so that the limit under test falls clearly on one side.
 */
#include "base/http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "testing/fake_http.h"
#include "testing/raw_tcp.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::http {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

// Sends the request and returns the kind of the HttpError it throws; a FileReadError is one too
// and comes back as Other. An unexpected success is recorded with ADD_FAILURE, which doesn't stop
// the test, so a value must still be returned. Exceptions outside HttpError pass through to the
// caller.
ErrorKind failure_kind(Session& session, const Request& request) {
  try {
    session.send(request);
  } catch (const HttpError& e) {
    EXPECT_STRNE(e.what(), "");
    return e.kind;
  }
  ADD_FAILURE() << "no HttpError for " << request.url;
  return ErrorKind::Other;
}

// The short limits (2 s to connect, 5 s of silence) make a hung exchange fail quickly instead of
// waiting out the 30 s and 60 s defaults. Tests of the read time-out pass a still smaller
// read_seconds.
Request get_request(std::string url, double read_seconds = 5) {
  Request r;
  r.url = std::move(url);
  r.timeouts = Timeouts{2, read_seconds};
  return r;
}

using testing::ScopedEnv;

TEST(HttpTransport, RefusedConnectionIsConnect) {
  // A port that was just free and has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which asks the kernel for a free port; getsockname
  // then reads back the one it picked.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  Session session;
  // The port is held in network byte order, so it needs ntohs before it can go into the URL.
  EXPECT_EQ(failure_kind(session, get_request("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/")),
            ErrorKind::Connect);
}

// Here the TCP connection does succeed and the server hangs up before any reply, yet the kind is
// still Connect. Callers therefore can't read Connect as proof that the request never reached the
// server.
TEST(HttpTransport, ClosedWithoutReplyIsConnect) {
  FakeHttpServer server;
  Reply r;
  r.close_without_reply = true;
  server.enqueue("GET", "/gone", r);
  Session session;
  EXPECT_EQ(failure_kind(session, get_request(server.url("/gone"))), ErrorKind::Connect);
}

TEST(HttpTransport, KeptConnectionClosedWithoutReplyIsNotSentAgain) {
  // The server read the request: sending it again on a new connection would
  // repeat a POST behind the caller's back.
  FakeHttpServer server;
  Reply closed;
  closed.close_without_reply = true;
  // The third reply is bait: if the session quietly repeated the second POST, that send would
  // return "third" instead of failing, and the server would count three requests instead of two.
  server.enqueue("POST", "/chat", Reply::text("first"));
  server.enqueue("POST", "/chat", closed);
  server.enqueue("POST", "/chat", Reply::text("third"));
  Session session;
  Request r;
  r.method = "POST";
  r.url = server.url("/chat");
  r.body = "{}";
  r.timeouts = Timeouts{2, 5};
  EXPECT_EQ(session.send(r).body, "first");
  EXPECT_EQ(failure_kind(session, r), ErrorKind::Connect);
  EXPECT_EQ(server.request_count(), 2u);
  // The failed exchange must leave the session usable: the next send opens a new connection by
  // itself.
  EXPECT_EQ(session.send(r).body, "third");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Equal client ports show that the dropped request went over a reused connection, the case in
  // which an HTTP library may be tempted to retry. With a fresh connection the test would prove
  // nothing about that.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "the second went over the kept connection";
}

TEST(HttpTransport, ReadTimeoutIsInactivityNotTotalTime) {
  struct Case {
    const char* name;
    Reply reply;
    bool times_out;
  };
  std::string body(50, 'x');
  Reply silent_head = Reply::text(body);
  // Far longer than the 0.25 s limit, so the time-out must also cover the wait for the first byte
  // of the head.
  silent_head.delay_before_head = 3;
  Reply stalled = Reply::text(body);
  stalled.stall_after = 20;
  // Both body framings are tried because the end of the body is found differently: by the
  // announced length or by the final chunk.
  Reply stalled_chunked = stalled;
  stalled_chunked.chunked = true;
  Reply dripping = Reply::text(body);
  dripping.drip_bytes = 10;  // 5 pieces, 0.1 s apart: 0.4 s in all
  dripping.drip_interval = 0.1;
  Reply dripping_chunked = dripping;
  dripping_chunked.chunked = true;
  const Case cases[] = {{"silent head", silent_head, true},
                        {"stalled body", stalled, true},
                        {"stalled chunked body", stalled_chunked, true},
                        {"dripping body", dripping, false},
                        {"dripping chunked body", dripping_chunked, false}};
  FakeHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue("GET", "/slow", c.reply);
    // A new session for each case keeps a connection left over from a timed-out exchange out of
    // the next one.
    Session session;
    // 0.25 s lies between the 0.1 s gap and the 0.4 s total of the dripping replies. A limit on
    // the whole transfer would fail them, while one on silence restarts with each piece and lets
    // them finish.
    Request request = get_request(server.url("/slow"), 0.25);
    if (c.times_out) {
      EXPECT_EQ(failure_kind(session, request), ErrorKind::Timeout);
    } else {
      Response response = session.send(request);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, body);
    }
  }
}

TEST(HttpTransport, BodyLimit) {
  std::string body(1000, 'b');
  FakeHttpServer server;
  Reply with_length = Reply::text(body);
  Reply chunked = Reply::text(body);
  chunked.chunked = true;
  struct Case {
    Reply reply;
    std::size_t limit;
    bool use_sink;
    bool too_large;
  };
  // The body has 1000 bytes, so 999 and 1000 pin the limit as inclusive: a body of exactly
  // max_body_bytes passes and one byte more fails. Chunked replies announce no total, so there the
  // excess can show only while bytes are being counted.
  const Case cases[] = {
      {with_length, 999, false, true}, {chunked, 999, false, true}, {chunked, 999, true, true},
      {with_length, 1000, false, false}, {chunked, 1000, true, false},
  };
  // One session serves all the cases, which also checks that an exchange cut off by the limit
  // doesn't spoil the ones after it.
  Session session;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunked=" << c.reply.chunked << " limit=" << c.limit
                                    << " sink=" << c.use_sink);
    server.enqueue("GET", "/big", c.reply);
    Request request = get_request(server.url("/big"));
    request.max_body_bytes = c.limit;
    std::string streamed;
    if (c.use_sink) {
      request.sink = [&](std::string_view chunk) {
        streamed += chunk;
        return true;
      };
    }
    if (c.too_large) {
      EXPECT_EQ(failure_kind(session, request), ErrorKind::TooLarge);
      // A sink may already have been given data when the limit is hit, so a caller must be ready
      // to discard it; what it received still never exceeds the limit.
      EXPECT_LE(streamed.size(), c.limit);
    } else {
      Response response = session.send(request);
      // With a sink the body goes there and Response::body stays empty, so the data is looked for
      // in one place or the other.
      EXPECT_EQ(c.use_sink ? streamed : response.body, body);
      if (c.use_sink) {
        EXPECT_TRUE(response.body.empty());
      }
    }
  }
}

TEST(HttpTransport, ErrorTextLeavesOutQueryAndUserInfo) {
  FakeHttpServer server;
  // One byte and then silence gives a time-out after the URL has been used, so the error text has
  // every occasion to quote it.
  Reply stalled = Reply::text("abc");
  stalled.stall_after = 1;
  server.enqueue("GET", "/slow", stalled);
  Session session;
  Request request = get_request("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/slow?key=s3cret", 0.1);
  try {
    session.send(request);
    ADD_FAILURE() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::Timeout);
    std::string text = e.what();
    // The path must stay in the message so that a failure can be traced to its endpoint; the
    // password and the query value must not, since error texts end up in logs. The search for "pw"
    // covers the whole text, so the path used here must not contain those letters.
    EXPECT_NE(text.find("/slow"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  }
}

TEST(HttpTransport, RequestedEncodingIsUndoneBeforeCounting) {
  static const char gz[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x4b\x4c\x1c\x05\xa3\x60\x14\x8c\x82\x51\x30\x0a"
      "\x46\xc1\x50\x07\x00\x39\x3e\x13\xa8\xd0\x07\x00\x00";
  FakeHttpServer server;
  // The explicit length keeps the zero bytes inside the data, and the -1 drops the terminator that
  // the string literal adds.
  Reply r = Reply::text(std::string(gz, sizeof gz - 1));  // 2000 times "a"
  r.headers.push_back({"Content-Encoding", "gzip"});
  server.set_default("GET", "/gz", r);
  Session session;
  Request request = get_request(server.url("/gz"));
  request.headers = {{"Accept-Encoding", "gzip"}};
  // The decoded body is exactly 2000 bytes, so 2000 passes and 1999 fails. The compressed form is
  // only a few dozen bytes: a limit that counted bytes as received would let both through and
  // leave a small reply free to expand without bound.
  request.max_body_bytes = 2000;
  EXPECT_EQ(session.send(request).body, std::string(2000, 'a'));
  EXPECT_EQ(server.last_request().header("Accept-Encoding"), "gzip");
  request.max_body_bytes = 1999;
  EXPECT_EQ(failure_kind(session, request), ErrorKind::TooLarge);
}

TEST(HttpTransport, SinkCanStopTheTransfer) {
  FakeHttpServer server;
  Reply r = Reply::text(std::string(300, 's'));
  // Three pieces of 100 bytes, spaced 0.02 s apart so that they reach the sink as separate chunks.
  r.drip_bytes = 100;
  r.drip_interval = 0.02;
  server.enqueue("GET", "/stream", r);
  Session session;
  Request request = get_request(server.url("/stream"));
  int calls = 0;
  // The first call makes calls 1 and returns true, the second makes it 2 and returns false. A
  // final count of 2 shows that the sink isn't called again once it has refused.
  request.sink = [&](std::string_view) { return ++calls < 2; };
  EXPECT_EQ(failure_kind(session, request), ErrorKind::Aborted);
  EXPECT_EQ(calls, 2);
}

// The head hook sees the final status before any chunk, also after a
// followed redirect and for an empty body; a throw from it reaches the caller.
TEST(HttpTransport, HeadHookRunsOnceBeforeTheBody) {
  FakeHttpServer server;
  server.set_default("GET", "/from", Reply::redirect("/to"));
  server.set_default("GET", "/to", Reply::text("arrived", 404));
  server.set_default("GET", "/empty", Reply::text(""));
  Session session;
  for (const char* path : {"/from", "/empty"}) {
    Request request = get_request(server.url(path));
    request.follow_redirects = true;
    std::vector<std::string> events;
    // Each event notes the status, plus "+h" if headers were already there, so one comparison
    // checks the order, the number of calls and that the head was complete.
    request.on_head = [&](const Response& head) {
      events.push_back(std::to_string(head.status) + (head.headers.empty() ? "" : "+h"));
    };
    request.sink = [&](std::string_view chunk) {
      events.push_back(std::string(chunk));
      return true;
    };
    Response response = session.send(request);
    if (std::string(path) == "/from") {
      // The 302 leaves no event: the hook runs for the reply that ends the redirect chain. That
      // reply is a 404, which send hands over like any other status.
      EXPECT_EQ(events, (std::vector<std::string>{"404+h", "arrived"}));
    } else {
      // An empty body gives the sink nothing to be called with, yet the hook must still run; it
      // can't be triggered by the first chunk alone.
      EXPECT_EQ(events, (std::vector<std::string>{"200+h"}));
    }
    EXPECT_EQ(response.body, "");
  }

  Request failing = get_request(server.url("/to"));
  failing.on_head = [](const Response&) { throw std::runtime_error("no room for it"); };
  try {
    session.send(failing);
    ADD_FAILURE() << "the hook's error was swallowed";
  } catch (const std::runtime_error& e) {
    // HttpError is a runtime_error as well, so the catch alone would also accept a wrapped error.
    // Comparing the exact text shows that the hook's own message came through.
    EXPECT_STREQ(e.what(), "no room for it");
  }
}

TEST(HttpTransport, RedirectsOnlyFollowedWhenAsked) {
  FakeHttpServer server;
  server.set_default("GET", "/from", Reply::redirect("/to"));
  server.set_default("GET", "/to", Reply::text("arrived"));
  Session session;
  // follow_redirects is false by default, so the 302 itself is the result and the count of 1 shows
  // that /to was not fetched.
  Response stay = session.send(get_request(server.url("/from")));
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.header("location"), "/to");
  EXPECT_EQ(server.request_count(), 1u);

  Request follow = get_request(server.url("/from"));
  follow.follow_redirects = true;
  Response moved = session.send(follow);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "arrived");
  // Response::url names where the reply came from, not the address that was asked for.
  EXPECT_EQ(moved.url, server.url("/to"));
  // Only the final response's headers are kept.
  EXPECT_FALSE(moved.header("Location").has_value());
}

TEST(HttpQuery, EncodedLikeUrlencode) {
  // A space becomes "+", so a literal plus has to become "%2B" to remain distinguishable.
  // Non-ASCII text is escaped byte by byte in UTF-8: the two characters of "é中" are 2 + 3 bytes
  // and give five escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09_.-~", "AZaz09_.-~"}, {"a b", "a+b"},         {"a+b", "a%2Bb"},
      {"/?&=#%", "%2F%3F%26%3D%23%25"}, {"é中", "%C3%A9%E4%B8%AD"}, {"*'()!", "%2A%27%28%29%21"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out) << in;
}

TEST(HttpQuery, RepeatedKeysKeepOrder) {
  FakeHttpServer server;
  Session session;
  Query query = {{"b", "1"}, {"a", "x y"}, {"b", "é&="}, {"empty", ""}};
  session.get(server.url("/q"), query);
  auto rec = server.last_request();
  EXPECT_EQ(rec.query_string, "b=1&a=x+y&b=%C3%A9%26%3D&empty=");
  // The server's decoded pairs must equal the input, so the encoding loses neither the order, nor
  // the second "b", nor the empty value.
  EXPECT_EQ(rec.query, (std::vector<std::pair<std::string, std::string>>(query.begin(), query.end())));

  // The query is joined to whatever the URL already has: after "z=0" with "&", after a bare "?"
  // with nothing in between. An empty Query leaves the URL's own query alone.
  session.get(server.url("/q?z=0"), {{"b", "1"}});
  EXPECT_EQ(server.last_request().query_string, "z=0&b=1");
  session.get(server.url("/q?"), {{"b", "1"}});
  EXPECT_EQ(server.last_request().query_string, "b=1");
  session.get(server.url("/q?z=0"));
  EXPECT_EQ(server.last_request().query_string, "z=0");
}

TEST(HttpBody, MultipartPartsInOrder) {
  testing::TempDir dir;
  std::string audio(70000, '\0');
  // 7 is odd, so the low byte runs through all 256 values before repeating. The file therefore
  // holds NUL, CR and LF bytes, which a text-mode or NUL-terminated read would damage.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
  auto wav = dir.write("voice sample.wav", audio);
  // A line that starts with "--" looks like a multipart delimiter; the content must survive
  // unchanged all the same.
  auto txt = dir.write("notes.txt", "line\r\n--not a boundary\r\n");

  FakeHttpServer server;
  Session session;
  Request request;
  request.method = "POST";
  request.url = server.url("/upload");
  // The fields are name, data, file_path, filename and content_type. An empty file_path means that
  // data is sent, otherwise the file is.
  request.multipart = {
      {"model", "whisper-1", "", std::nullopt, std::nullopt},
      {"file", "", wav.string(), std::nullopt, "audio/wav"},
      {"language", "中文", "", std::nullopt, std::nullopt},
      {"notes", "", txt.string(), "renamed.txt", "text/plain"},
      {"bare", "", txt.string(), std::nullopt, std::nullopt},
  };
  ASSERT_EQ(session.send(request).status, 200);
  auto parts = server.last_request().multipart();
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].data, "whisper-1");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "voice sample.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  EXPECT_EQ(parts[1].data, audio);
  EXPECT_EQ(parts[2].name, "language");
  EXPECT_EQ(parts[2].data, "中文");
  EXPECT_EQ(parts[3].filename, "renamed.txt");
  EXPECT_EQ(parts[3].content_type, "text/plain");
  EXPECT_EQ(parts[3].data, "line\r\n--not a boundary\r\n");
  EXPECT_EQ(parts[4].filename, "notes.txt");

  request.multipart = {{"file", "", (dir / "missing.wav").string(), std::nullopt, std::nullopt}};
  // A missing file throws FileReadError, which derives from HttpError, so callers that catch only
  // the base class still see it.
  EXPECT_THROW(session.send(request), HttpError);
}

// The boundary of a captured multipart request, from its Content-Type.
std::string boundary_of(const std::string& head) {
  const std::string key = "boundary=";
  const auto at = head.find(key);
  if (at == std::string::npos) return "";
  // The length is the end of the line minus the start of the value: for "boundary=abc\r\n" at
  // position 0 that is 12 - 0 - 9 = 3. Without a line end the count becomes huge and substr stops
  // at the end of the string.
  return head.substr(at + key.size(), head.find("\r\n", at) - at - key.size());
}

TEST(HttpBody, FilePartsKeepTheirFramingByteForByte) {
  // What curl framed for file parts: the file name defaults to the base
  // name; without a type, one guessed from the file name, then from the
  // path's, else application/octet-stream.
  testing::TempDir dir;
  std::string audio(200000, '\0');
  // i * 31 alone repeats every 256 bytes, so a block sent twice or out of place could go
  // unnoticed. The added i >> 9 shifts the pattern by one every 512 bytes and makes neighbouring
  // blocks differ.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31 + (i >> 9));
  const auto wav = dir.write("voice sample.wav", audio);
  const auto txt = dir.write("notes.TXT", "line\r\n--not a boundary\r\n");
  const auto png = dir.write("pic.png", "PNG");
  const auto empty = dir.write("empty", "");
  // The comparison needs the request's raw bytes; parsed parts would hide differences in the
  // framing.
  testing::RecordingTcpServer server({});
  Session session;
  Request request;
  request.method = "POST";
  request.url = server.url("/upload");
  // These parts walk through the choice of type. "notes.TXT" is recognised despite its capitals;
  // "renamed" has no extension, so the path's .png decides; "clip" has none either and .wav isn't
  // among the guessed types, which leaves application/octet-stream. A given content_type is used
  // as it stands.
  request.multipart = {
      {"model", "whisper-1", "", std::nullopt, std::nullopt},
      {"file", "", wav.string(), std::nullopt, "audio/wav"},
      {"notes", "", txt.string(), std::nullopt, std::nullopt},
      {"pic", "", png.string(), "renamed", std::nullopt},
      {"bare", "", wav.string(), "clip", std::nullopt},
      {"empty", "", empty.string(), std::nullopt, "application/x-empty"},
  };
  ASSERT_EQ(session.send(request).status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0];
  const std::size_t head_end = raw.find("\r\n\r\n") + 4;
  const std::string head = raw.substr(0, head_end);
  const std::string b = boundary_of(head);
  ASSERT_FALSE(b.empty()) << head;
  // Builds one expected part: delimiter, disposition, an optional type, a blank line, the data and
  // a closing CRLF. An empty type leaves its line out, as for the plain field "model".
  auto part = [&](std::string_view disposition, std::string_view type, std::string_view data) {
    std::string out = "--" + b + "\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n";
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    return out + "\r\n" + std::string(data) + "\r\n";
  };
  const std::string want = part(R"(name="model")", "", "whisper-1") +
                           part(R"(name="file"; filename="voice sample.wav")", "audio/wav", audio) +
                           part(R"(name="notes"; filename="notes.TXT")", "text/plain",
                                "line\r\n--not a boundary\r\n") +
                           part(R"(name="pic"; filename="renamed")", "image/png", "PNG") +
                           part(R"(name="bare"; filename="clip")", "application/octet-stream", audio) +
                           part(R"(name="empty"; filename="empty")", "application/x-empty", "") + "--" + b +
                           "--\r\n";
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both bodies, some 400 KB
  // each, on a failure. The first differing offset is reported instead.
  EXPECT_TRUE(raw.substr(head_end) == want) << "body differs at byte "
                                            << std::mismatch(want.begin(), want.end(), raw.begin() + head_end,
                                                             raw.end()).first - want.begin();
  // The exact length in the head shows that the size of the file parts was worked out before
  // sending, so the body isn't chunked.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << head;
}

TEST(HttpBody, AFileThatCannotBeReadIsAFileReadError) {
  // The server truncates the file once the head is in: far more than the
  // socket buffers hold is still to be read, so the sender meets the end of
  // the file before the size it announced.
  testing::TempDir dir;
  const auto big = dir / "big.wav";
  testing::RecordingTcpServer server({"application/json", "{}", [&](std::string_view) {
                                        std::filesystem::resize_file(big, 0);
                                      }});
  Session session;
  Request request;
  request.method = "POST";
  request.url = server.url("/upload");
  // The long read limit keeps a time-out from ending the exchange before the short file is
  // noticed.
  request.timeouts = Timeouts{5, 30};
  struct Case {
    std::string path;
    bool truncated;
  };
  // The three cases fail at different moments: while the body goes out, on a path that doesn't
  // exist, and on a directory, which is no readable file. The caller must see the same error type
  // and path for each.
  const Case cases[] = {{big.string(), true}, {(dir / "missing.wav").string(), false}, {dir.path().string(), false}};
  for (const Case& c : cases) {
    if (c.truncated) {
      // resize_file needs an existing file, so an empty one is created first and then grown to 64
      // MiB. No data has to be written for that.
      std::ofstream(big, std::ios::binary).close();
      std::filesystem::resize_file(big, 64u << 20);
    }
    request.multipart = {{"file", "", c.path, std::nullopt, "audio/wav"}};
    try {
      session.send(request);
      ADD_FAILURE() << c.path << ": sent";
    } catch (const FileReadError& e) {
      // FileReadError is caught ahead of std::exception, since the first matching handler wins.
      // The second handler reports the actual type when a plain HttpError or something else
      // arrives.
      EXPECT_EQ(e.kind, ErrorKind::Other) << c.path;
      EXPECT_EQ(e.path, c.path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.path << ": " << typeid(e).name() << " " << e.what();
    }
  }
  // None of the cases may count as a received request, not even the first, whose head did reach
  // the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpBody, PostJsonEscapesNonAscii) {
  FakeHttpServer server;
  Session session;
  json::Json body = {{"text", "你好"}, {"n", 1}};
  session.post_json(server.url("/chat"), body);
  auto rec = server.last_request();
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.body, R"({"text": "\u4f60\u597d", "n": 1})");
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_EQ(rec.header_count("Content-Type"), 1u);
}

TEST(HttpBody, LargePostHasNoExpectAndNoInventedContentType) {
  FakeHttpServer server;
  Session session;
  Request request;
  request.method = "POST";
  request.url = server.url("/raw");
  // 2 << 20 is 2 MiB, large enough for curl to add "Expect: 100-continue" by itself, which can
  // delay a request while it waits for a server's go-ahead. Curl would also label a POST body as
  // form data; with no type given by the caller, none may be sent.
  request.body = std::string(2 << 20, 'p');
  ASSERT_EQ(session.send(request).status, 200);
  auto rec = server.last_request();
  EXPECT_TRUE(rec.raw_headers);
  EXPECT_EQ(rec.header_count("Expect"), 0u);
  EXPECT_EQ(rec.header_count("Content-Type"), 0u);
  EXPECT_EQ(rec.body.size(), request.body->size());

  // A method without a body still says so.
  Request put;
  put.method = "PUT";
  put.url = server.url("/raw");
  session.send(put);
  EXPECT_EQ(server.last_request().method, "PUT");
  // The explicit zero tells the server that no body follows, so it needn't reject the PUT or wait
  // for one.
  EXPECT_EQ(server.last_request().header("Content-Length"), "0");
}

TEST(HttpHeaders, DefaultsOverriddenByNameAndEmptyValuesSent) {
  FakeHttpServer server;
  SessionOptions options;
  // The names differ from the call's in case on purpose: overriding must ignore case, or both
  // Authorization values would go out.
  options.default_headers = {{"Authorization", "Bearer session"}, {"X-Keep", "1"}, {"x-trace", "a"}};
  Session session(options);
  session.get(server.url("/h"), {}, {{"authorization", "Bearer call"}, {"X-Empty", ""}, {"X-Trace", "b"}});
  auto rec = server.last_request();
  ASSERT_TRUE(rec.raw_headers);
  EXPECT_EQ(rec.header_count("Authorization"), 1u);
  EXPECT_EQ(rec.header("Authorization"), "Bearer call");
  EXPECT_EQ(rec.header("X-Keep"), "1");
  EXPECT_EQ(rec.header("X-Trace"), "b");
  // libcurl reads "Name:" without a value as an order to drop the header, so an empty value needs
  // the "Name;" form to be sent at all.
  EXPECT_EQ(rec.header_count("X-Empty"), 1u);
  EXPECT_EQ(rec.header("X-Empty"), "");
  EXPECT_EQ(rec.header_count("Accept-Encoding"), 0u);
  bool sent_as_named = false;
  // The lookups above match whatever the case, so the list is searched directly to show that the
  // request's spelling is the one sent.
  for (const auto& h : rec.headers) sent_as_named |= (h.name == "authorization");
  EXPECT_TRUE(sent_as_named);
}

TEST(HttpHeaders, LineBreaksInHeadersAreRefused) {
  FakeHttpServer server;
  Session session;
  // A CR LF in a name or value would end the header line and let the rest pass as a header of its
  // own. A space in the name and an empty name aren't valid header names either.
  const Headers bad[] = {{{"X-A", "v\r\nX-Injected: 1"}}, {{"X-A\r\nX-B", "v"}}, {{"X A", "v"}}, {{"", "v"}}};
  for (const auto& headers : bad) {
    try {
      session.get(server.url("/h"), {}, headers);
      ADD_FAILURE() << "sent " << headers[0].name;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind, ErrorKind::Other);
      // The error must not repeat the refused value, which could be a credential.
      EXPECT_EQ(std::string(e.what()).find("Injected"), std::string::npos);
    }
  }
  // The refusal comes before anything is sent, so the server has seen no request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpResponse, HeadersInOrderAndJson) {
  FakeHttpServer server;
  Reply r = Reply::json({{"ok", true}});
  r.headers.push_back({"X-Second", "2"});
  r.headers.push_back({"Set-Cookie", "a=1"});
  r.headers.push_back({"Set-Cookie", "b=2"});
  server.enqueue("GET", "/j", r);
  Session session;
  Response response = session.get(server.url("/j"));
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.json()["ok"], true);
  EXPECT_EQ(response.header("content-type"), "application/json");
  std::vector<std::string> cookies;
  // Repeated headers stay separate entries in arrival order. Response::header returns just the
  // first match, so the list has to be walked to see both cookies.
  for (const auto& h : response.headers) {
    if (h.name == "Set-Cookie") cookies.push_back(h.value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(response.url, server.url("/j"));

  server.enqueue("GET", "/missing", Reply::text("nope", 404));
  Response missing = session.get(server.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.body, "nope");
}

TEST(HttpSession, ReusesTheConnectionUntilClosed) {
  FakeHttpServer server;
  Session session;
  session.get(server.url("/a"));
  session.get(server.url("/b"));
  session.close();
  session.get(server.url("/c"));
  auto recs = server.requests();
  ASSERT_EQ(recs.size(), 3u);
  // The client's port identifies the connection: the same port means it was reused, a different
  // one that close() really dropped it and the session opened another.
  EXPECT_EQ(recs[0].remote_port, recs[1].remote_port);
  EXPECT_NE(recs[1].remote_port, recs[2].remote_port);
}

// A descriptor without this flag stays open in a program started with exec, which could then hold
// the connection open.
bool is_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::set<int> socket_fds() {
  std::set<int> out;
  // On Linux this directory has one entry per open descriptor, named by its number. Entries that
  // fstat can't read or that aren't sockets are left out, among them the descriptor used for this
  // listing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.insert(fd);
  }
  return out;
}

TEST(HttpSession, DescriptorsAreCloseOnExec) {
  FakeHttpServer server;
  // Taken once the server is listening, so its own socket is filtered out below. The session has
  // to stay alive during the check, as its kept connection is what gets inspected.
  auto before = socket_fds();
  Session session;
  session.get(server.url("/fd"));
  int checked = 0;
  for (int fd : socket_fds()) {
    if (before.count(fd)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof peer;
    bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    bool curls_unix = local.ss_family == AF_UNIX;
    // The new sockets may include the server's accepted end. Its peer is the client's port, while
    // the client's end has the server's port as peer, so this test selects the client's side.
    bool curls_tcp = connected && peer.ss_family == AF_INET &&
                     ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == server.port();
    if (curls_unix || curls_tcp) {
      EXPECT_TRUE(is_cloexec(fd)) << "fd " << fd;
      ++checked;
    }
  }
  // Without this the test would also pass if no matching descriptor had been found.
  EXPECT_GE(checked, 1);
}

TEST(HttpProxy, OffIgnoresEnvironmentAndFromEnvironmentUsesIt) {
  FakeHttpServer server;
  testing::CountingProxy proxy;
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env.set(name, proxy.url());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);

  SessionOptions off;
  off.proxy = ProxyMode::Off;
  Session direct(off);
  EXPECT_EQ(direct.get(server.url("/direct")).body, "");
  EXPECT_EQ(proxy.count(), 0u);
  EXPECT_EQ(server.request_count(), 1u);

  Session proxied;  // FromEnvironment
  Response response = proxied.get(server.url("/via"));
  EXPECT_EQ(response.body, "via proxy");
  ASSERT_EQ(proxy.count(), 1u);
  // A proxied plain HTTP request carries the whole URL as its target instead of just the path, so
  // this shows that the session really spoke to a proxy.
  EXPECT_EQ(proxy.requests().at(0).target, server.url("/via"));
  // Still 1, from the direct request: the proxy answered by itself and passed nothing on.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpTls, SelfSignedServerNeedsItsCertificate) {
  FakeHttpServer server(FakeHttpServer::Options{true});
  server.set_default("GET", "/secure", Reply::text("secret"));
  {
    Session untrusting;
    EXPECT_EQ(failure_kind(untrusting, get_request(server.url("/secure"))), ErrorKind::Tls);
  }
  SessionOptions options;
  // The server's own certificate serves as the CA file, which makes the self-signed chain
  // verifiable.
  options.ca_file = server.ca_file();
  Session trusting(options);
  Response response = trusting.send(get_request(server.url("/secure")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secret");
  // Only the trusting session is counted; the other one gave up during the handshake, before its
  // request was sent.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpTls, CloudSessionsTakeTheCaBundleFromTheEnvironment) {
  FakeHttpServer server(FakeHttpServer::Options{true});
  server.set_default("GET", "/secure", Reply::text("secret"));
  for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
    ScopedEnv env;
    // Both variables are cleared before one is set, so each must work alone and a value from the
    // surrounding environment can't help.
    env.set("REQUESTS_CA_BUNDLE", std::nullopt);
    env.set("CURL_CA_BUNDLE", std::nullopt);
    env.set(name, server.ca_file());
    Session cloud;
    EXPECT_EQ(cloud.send(get_request(server.url("/secure"))).body, "secret") << name;
    SessionOptions local_options;
    // With the proxy mode Off the CA variables are ignored as well, so the same server stays
    // untrusted even though the environment names its certificate.
    local_options.proxy = ProxyMode::Off;
    Session local(local_options);
    EXPECT_EQ(failure_kind(local, get_request(server.url("/secure"))), ErrorKind::Tls) << name;
  }
}

}  // namespace
}  // namespace qvn::http
