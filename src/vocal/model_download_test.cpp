/*
 * Exercises download_model() and parse_content_range() against a scripted HTTP server, a temporary
 * folder and a fake clock. The Download fixture ties these together: a test scripts replies or
 * puts files on disk, calls run() or run_error(), then inspects the requests, the files, the
 * reported events and the elapsed fake time. Elapsed time shows which retries took place, because
 * each back-off advances the clock without a real wait. Between them the tests cover resumption,
 * reply checks, retry limits, files left by earlier runs and the lock.
 */
#include "vocal/model_download.h"

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/lock_holder.h"
#include "vocal/vocal_test_util.h"

namespace qvn::vocal {
namespace {

namespace fs = std::filesystem;
using test::ArtifactServer;

// Member order matters: partial is computed from target and art.sha256, and target from dir, so
// those must be initialised first. A test that changes art.sha256 later has to recompute partial
// itself.
struct Download {
  ArtifactServer art;
  testing::TempDir dir;
  fs::path target = dir / "model.onnx";
  fs::path partial = partial_download_path(target, art.sha256);
  FakeClock clock;
  testing::ConsoleCapture capture;

  explicit Download(std::size_t size = 300000) : art(size) {}

  // A given hash replaces only the expected digest; the server still sends the same bytes. Each
  // call makes a new ModelOpener, so a second run shares only the files, the server and the clock
  // with the first.
  fs::path run(std::optional<std::string> hash = std::nullopt) {
    ModelOpener opener(art.transport());
    return download_model(art.url(), target, art.body.size(), hash.value_or(art.sha256), opener, clock);
  }
  // Returns the text "no error" on success, so a test can compare the outcome of either kind in
  // one expectation.
  std::string run_error(std::optional<std::string> hash = std::nullopt) {
    try {
      run(hash);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : capture.partial_events()) out.push_back(e["state"].get<std::string>());
    return out;
  }
};

// Up to three cuts are survivable because the fourth attempt is the last. Each count gets a fresh
// fixture, so no partial file carries over.
TEST(DownloadModel, ResumesEachCutWithRangeAndBacksOff) {
  for (int cuts = 0; cuts <= 3; ++cuts) {
    SCOPED_TRACE(cuts);
    Download d;
    // Each cut comes after 70000 more bytes of the 300000. With three cuts the requests start at
    // 0, 70000, 140000 and 210000, and the last one brings the remaining 90000.
    d.art.serve(cuts, 70000);
    ASSERT_EQ(d.run(), d.target);
    EXPECT_EQ(testing::read_file(d.target), d.art.body);
    EXPECT_FALSE(fs::exists(d.partial));
    EXPECT_TRUE(fs::exists(model_lock_path(d.target)));

    // A request without a Range header is listed as an empty string, which is what the first
    // attempt sends when no partial file exists.
    std::vector<std::string> want_ranges = {""};
    for (int i = 1; i <= cuts; ++i) want_ranges.push_back("bytes=" + std::to_string(70000 * i) + "-");
    EXPECT_EQ(d.art.ranges(), want_ranges);
    const auto& requests = d.art.server.requests();
    EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");

    // Waits of 1, 2, 4 s; one "retrying" event per cut, numbered n/3.
    EXPECT_DOUBLE_EQ(d.clock.monotonic() - 1000.0, (1 << cuts) - 1);
    std::vector<std::string> retries;
    for (const auto& e : d.capture.partial_events()) {
      EXPECT_EQ(e["transfer_stage"], "model_download");
      if (e["state"] == "retrying") {
        retries.push_back(e["message"].get<std::string>());
        EXPECT_FALSE(e.contains("progress"));
      }
    }
    ASSERT_EQ(retries.size(), static_cast<std::size_t>(cuts));
    for (int i = 0; i < cuts; ++i) {
      EXPECT_EQ(retries[i], "模型下载连接中断，正在继续下载（" + std::to_string(i + 1) + "/3）");
    }
    // The completed event must come last, after the progress events, since it is reported only
    // once the rename is done.
    json::Json last = d.capture.partial_events().back();
    EXPECT_EQ(last["state"], "completed");
    EXPECT_EQ(last["message"], "人声分离模型下载并校验完成");
    EXPECT_EQ(last["progress"], 100);
  }
}

TEST(DownloadModel, FourthCutPausesAndKeepsTheBytes) {
  Download d;
  // Four cuts of 50000 bytes use up all four attempts, leaving 200000 bytes on disk and 100000 to
  // fetch.
  d.art.serve(4, 50000);
  EXPECT_EQ(d.run_error(), MODEL_DOWNLOAD_PAUSED_MESSAGE);
  EXPECT_EQ(fs::file_size(d.partial), 200000u);
  EXPECT_FALSE(fs::exists(d.target));
  // The next run resumes where this one stopped.
  d.art.server.clear_requests();
  // The partial file is the only memory between the runs: its size alone gives the new run the
  // range to ask for.
  ASSERT_EQ(d.run(), d.target);
  EXPECT_EQ(d.art.ranges(), std::vector<std::string>{"bytes=200000-"});
  EXPECT_EQ(testing::read_file(d.target), d.art.body);
}

// One scripted reply per case, answering a resume from byte 100 of 200.
TEST(DownloadModel, ReplyChecks) {
  const std::string kPaused = MODEL_DOWNLOAD_PAUSED_MESSAGE;
  const std::string kInvalid = MODEL_DOWNLOAD_INVALID_MESSAGE;
  auto reply = [](int status, http::Headers headers, std::string body) {
    testing::Reply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  const std::string body = test::artifact_bytes(200);
  const std::string tail = body.substr(100);
  const std::string range = "bytes 100-199/200";
  // partial_kept separates two kinds of failure: a reply that contradicts the pin deletes the
  // partial file, while an error status or a refused redirect leaves it for a later run.
  struct Case {
    std::string name;
    testing::Reply reply;
    std::string error;  // "" when the download succeeds
    bool partial_kept;
    std::size_t requests = 1;
  };
  // Sent chunked so that the head names no length: the excess of 4 bytes over the pinned 200 is
  // then found only while the body arrives.
  testing::Reply chunked_long = reply(200, {}, body + "more");
  chunked_long.chunked = true;
  // The valid counterpart: no length in the head, yet 100 bytes on disk and 100 received add up to
  // 200.
  testing::Reply chunked = reply(206, {{"Content-Range", range}}, tail);
  chunked.chunked = true;
  // The rows with a 206 status vary one header at a time around the accepted range 100-199/200.
  // The rows with a 200 status show that the whole body restarts the file, so a 200 with only the
  // 100-byte tail fails on its length, where 200 is expected. A 302 without a location is not a
  // refused redirect but an ordinary error status, which ends as a paused download.
  std::vector<Case> cases = {
      {"resume accepted", reply(206, {{"Content-Range", range}}, tail), "", false},
      {"resume without Content-Length", chunked, "", false},
      {"range ignored: whole body again", reply(200, {}, body), "", false},
      {"total as asterisk", reply(206, {{"Content-Range", "bytes 100-199/*"}}, tail), kInvalid, false},
      {"other first byte", reply(206, {{"Content-Range", "bytes 99-199/200"}}, tail), kInvalid, false},
      {"no Content-Range", reply(206, {}, tail), kInvalid, false},
      {"status 204", reply(204, {}, ""), kInvalid, false},
      {"gzip encoding", reply(206, {{"Content-Range", range}, {"Content-Encoding", "gzip"}}, tail), kInvalid, false},
      {"body past the pinned size", chunked_long, kInvalid, false},
      {"length not the rest", reply(200, {}, tail), kInvalid, false},
      {"404 not retried", reply(404, {}, "gone"), kPaused, true},
      {"416 not retried", reply(416, {}, ""), kPaused, true},
      {"redirect refused", testing::Reply::redirect("https://localhost/models/vocal/other.onnx", 302),
       REDIRECT_REFUSED_MESSAGE, true},
      {"308 redirect refused", testing::Reply::redirect("/models/vocal/x", 308), REDIRECT_REFUSED_MESSAGE, true},
      {"redirect naming no location", reply(302, {}, ""), kPaused, true},
      {"length not a number", reply(206, {{"Content-Range", range}, {"Content-Length", "1e2"}}, tail), kInvalid, false},
      {"leading zeros", reply(206, {{"Content-Range", "bytes 000100-0199/00200"}}, tail), "", false},
      // One header long enough to exhaust a recursive matcher's stack.
      {"60,000-digit first byte", reply(206, {{"Content-Range", "bytes " + std::string(60000, '7') + "-199/200"}}, tail),
       kInvalid, false},
      // The value counts, not the digits: any number of leading zeros.
      {"60,000-digit total of leading zeros",
       reply(206, {{"Content-Range", "bytes 100-199/" + std::string(60000, '0') + "200"}}, tail), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download d(200);
    // The body is replaced by known bytes so that the scripted tails match it. Digest and partial
    // path must follow, in this order, since the path contains part of the digest.
    d.art.body = body;
    d.art.sha256 = test::sha256_of(body);
    d.partial = partial_download_path(d.target, d.art.sha256);
    // These 100 bytes on disk are what makes the request ask for "bytes=100-".
    d.dir.write(d.partial.filename().string(), body.substr(0, 100));
    d.art.server.enqueue("GET", test::kPath, c.reply);
    EXPECT_EQ(d.run_error(), c.error.empty() ? "no error" : c.error);
    // One request for every row: none of these replies may lead to a second attempt, whether it is
    // accepted or refused.
    EXPECT_EQ(d.art.server.request_count(), c.requests);
    EXPECT_EQ(d.art.ranges()[0], "bytes=100-");
    EXPECT_EQ(fs::exists(d.partial), c.partial_kept);
    if (c.error.empty()) EXPECT_EQ(testing::read_file(d.target), body);
    else EXPECT_FALSE(fs::exists(d.target));
    EXPECT_EQ(d.clock.monotonic(), 1000.0);  // no back-off on any of these
  }
}

// Calls the parser directly, so forms can be tried that check_head() would refuse anyway, such as
// a first byte beyond the last one.
TEST(DownloadModel, ContentRangeForms) {
  const std::string many(100000, '9');
  struct Case {
    std::string value;
    std::optional<std::array<std::uint64_t, 3>> want;
  };
  // Accepted rows hold the three parsed numbers, rejected ones nullopt. The limit is the value,
  // not the length: 18446744073709551615 is the largest that fits 64 bits and one more fails,
  // while 60000 leading zeros before 100 do no harm. Spaces, signs and asterisks fail because a
  // digit must stand directly at the start of each number and its separator directly after it.
  const Case cases[] = {
      {"bytes 100-199/200", {{100, 199, 200}}},
      {"bytes 0-0/1", {{0, 0, 1}}},
      {"bytes 18446744073709551615-1/2", {{18446744073709551615u, 1, 2}}},  // the largest
      {"bytes 18446744073709551616-1/2", std::nullopt},                     // past 64 bits
      {"bytes 99999999999999999999-1/2", std::nullopt},
      {"bytes 9999999999999999999-1/2", {{9999999999999999999u, 1, 2}}},
      {"bytes 0000000000000000042-1/2", {{42, 1, 2}}},
      {"bytes 00000000000000000042-1/2", {{42, 1, 2}}},  // the value counts, not the digits
      {"bytes " + std::string(60000, '0') + "100-199/200", {{100, 199, 200}}},
      {"bytes 100-199/*", std::nullopt},
      {"bytes */200", std::nullopt},
      {"Bytes 100-199/200", std::nullopt},
      {"bytes  100-199/200", std::nullopt},
      {"bytes 100-199/200 ", std::nullopt},
      {" bytes 100-199/200", std::nullopt},
      {"bytes 100-199/200/3", std::nullopt},
      {"bytes 100 -199/200", std::nullopt},
      {"bytes +100-199/200", std::nullopt},
      {"bytes 1\xd9\xa2" "0-199/200", std::nullopt},  // an Arabic-Indic two
      {"bytes -199/200", std::nullopt},
      {"bytes 100-/200", std::nullopt},
      {"bytes 100-199/", std::nullopt},
      {"", std::nullopt},
      {"bytes " + many + "-" + many + "/" + many, std::nullopt},
      {"bytes " + many, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 characters because some values run to hundreds of thousands.
    SCOPED_TRACE(c.value.substr(0, 60));
    const std::optional<ContentRange> got = parse_content_range(c.value);
    // An assertion, not an expectation: the lines below dereference want and rely on both sides
    // being present.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->first, (*c.want)[0]);
      EXPECT_EQ(got->last, (*c.want)[1]);
      EXPECT_EQ(got->total, (*c.want)[2]);
    }
  }
}

TEST(DownloadModel, RetriedStatusesBackOffThenPause) {
  Download d;
  // A default reply answers every request, so the server stays busy through all four attempts.
  d.art.server.set_default("GET", test::kPath, testing::Reply::text("busy", 503));
  EXPECT_EQ(d.run_error(), MODEL_DOWNLOAD_PAUSED_MESSAGE);
  EXPECT_EQ(d.art.server.request_count(), 4u);
  // Three events for four failures: the last attempt throws before it reports a retry. The waits
  // of 1, 2 and 4 s make the 7 s checked below.
  EXPECT_EQ(d.states(), (std::vector<std::string>{"retrying", "retrying", "retrying"}));
  EXPECT_DOUBLE_EQ(d.clock.monotonic() - 1000.0, 7.0);

  Download later;  // a 429, then the artifact
  later.art.server.enqueue("GET", test::kPath, testing::Reply::text("slow down", 429));
  later.art.serve();
  EXPECT_EQ(later.run(), later.target);
  EXPECT_EQ(later.art.server.request_count(), 2u);
}

// The body arrives complete and with the right size, so only the hash comparison can refuse it.
// The old target survives because the rename comes after that comparison.
TEST(DownloadModel, WrongDigestDeletesThePartialAndKeepsTheOldTarget) {
  Download d;
  d.art.serve();
  // Its size differs from the pin, so the early return for a finished target does not apply and
  // the download goes ahead.
  d.dir.write("model.onnx", "old model");
  const std::string wrong(64, 'a');
  EXPECT_EQ(d.run_error(wrong), MODEL_DOWNLOAD_INVALID_MESSAGE);
  EXPECT_FALSE(fs::exists(partial_download_path(d.target, wrong)));
  EXPECT_EQ(testing::read_file(d.target), "old model");
}

// Four states of the folder before the run, each deciding whether a request is sent and what it
// asks for.
TEST(DownloadModel, PartialFileOnDiskDecidesTheRequest) {
  {
    Download valid_target;  // already in place: no request, no event
    valid_target.dir.write("model.onnx", valid_target.art.body);
    EXPECT_EQ(valid_target.run(), valid_target.target);
    EXPECT_EQ(valid_target.art.server.request_count(), 0u);
    EXPECT_TRUE(valid_target.states().empty());
  }
  {
    Download complete;  // a complete partial: verified and moved, no request
    complete.dir.write(complete.partial.filename().string(), complete.art.body);
    EXPECT_EQ(complete.run(), complete.target);
    EXPECT_EQ(complete.art.server.request_count(), 0u);
    // No progress event appears, because those are sent only while a reply is being received.
    EXPECT_EQ(complete.states(), std::vector<std::string>{"completed"});
  }
  {
    Download corrupt;  // a complete partial with other bytes: deleted
    std::string other = corrupt.art.body;
    // Flipping one bit keeps the size equal to the pin, so the file passes as complete and the
    // digest alone exposes it.
    other[5] ^= 1;
    corrupt.dir.write(corrupt.partial.filename().string(), other);
    EXPECT_EQ(corrupt.run_error(), MODEL_DOWNLOAD_INVALID_MESSAGE);
    EXPECT_FALSE(fs::exists(corrupt.partial));
    EXPECT_EQ(corrupt.art.server.request_count(), 0u);
  }
  {
    Download oversized;  // longer than the pin: dropped, started afresh
    oversized.art.serve();
    oversized.dir.write(oversized.partial.filename().string(), oversized.art.body + "x");
    EXPECT_EQ(oversized.run(), oversized.target);
    // A single request without a range proves that the file one byte too long was dropped before
    // the request was built.
    EXPECT_EQ(oversized.art.ranges(), std::vector<std::string>{""});
  }
}

TEST(DownloadModel, LockHeldByAnotherProcessFailsInUse) {
  Download d;
  d.art.serve();
  // The lock is held by a separate process, which is the case the lock file exists for.
  testing::LockHolderProcess holder(model_lock_path(d.target));
  EXPECT_EQ(d.run_error(), runtime::TRANSFER_IN_USE_MESSAGE);
  EXPECT_GE(d.clock.monotonic() - 1000.0, 60.0);  // the whole time-out, on the fake clock
  // The lock comes before everything else in download_model(), so a failed wait sends no request.
  EXPECT_EQ(d.art.server.request_count(), 0u);
  holder.release();
  EXPECT_EQ(d.run(), d.target);  // the lock died with its holder
}

}  // namespace
}  // namespace qvn::vocal
