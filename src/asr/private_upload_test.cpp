/*
 * Runs upload_private_audio from end to end against a fake object store and a fake vendor cloud,
 * on a fake clock that lets back-off and session ageing pass without real waiting. The fixture
 * writes a random media file; a test then sets faults or canned replies, uploads once or more, and
 * compares the stored objects, grant requests, console events and files left in the cache. Much of
 * it settles which failures keep the session and checkpoint for a later run and which drop them.
 */
#include "asr/private_upload.h"

#include <algorithm>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "runtime/file_transfer.h"
#include "testing/console_capture.h"
#include "testing/fake_oss.h"
#include "testing/lock_holder.h"
#include "testing/temp_dir.h"

namespace qvn::asr {
namespace {

namespace fs = std::filesystem;
using testing::FakeObjectStore;
using testing::Reply;
using Fault = FakeObjectStore::Fault;

constexpr std::size_t MiB = 1024 * 1024;
constexpr const char* kToken = "hdr.eyJpZCI6IDQyfQ.sig";  // payload {"id": 42}

std::string random_bytes(std::size_t n, unsigned seed) {
  // The fixed seed gives the same bytes in each run, and random content makes swapped or missing
  // parts show up when the object is compared.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Turns standard base64 into the form tokens use, with "-" and "_" and no padding, so
// account_scope has to restore the padding itself.
std::string b64url(std::string_view s) {
  std::string out = crypto::base64_encode(s);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  out.erase(std::remove(out.begin(), out.end(), '='), out.end());
  return out;
}

// The session file of a namespace, computed here from its definition.
fs::path session_path(const fs::path& root, std::string server, const std::string& scope, const std::string& purpose,
                      const std::string& abs) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  // The separator is a char on purpose: appending the literal "\0" would add an empty string and
  // the hash would not match.
  std::string joined = server + '\0' + scope + '\0' + purpose + '\0' + abs;
  return root / (crypto::sha256_hex(joined) + ".json");
}

struct UploadFixture {
  FakeObjectStore store;
  testing::FakeVendorCloud cloud{store, kToken};
  testing::TempDir dir;
  FakeClock clock;
  testing::ConsoleCapture console;
  PrivateUploadOptions options;
  fs::path file;
  std::string content;

  // The default of 7 MiB is above the 5 MiB threshold and makes seven parts of 1 MiB. Tests that
  // pass 1000 get a single put.
  explicit UploadFixture(std::size_t size = 7 * MiB) {
    options.clock = &clock;
    // None of these folders exist yet, so the upload has to create the whole chain.
    options.cache_root = dir / "home" / ".oss_resume_private" / "v2";
    // A constant jitter lets the tests compute the waiting time exactly.
    options.jitter = [] { return 0.125; };
    options.ca_file = store.ca_file();
    content = random_bytes(size, static_cast<unsigned>(size));
    file = dir.write("media/voice.m4a", content);
  }
  PrivateUploadResult upload(const std::string& purpose = "tavro") {
    return upload_private_audio(file.string(), kToken, cloud.url(), purpose, options);
  }
  // Turns the outcome into a string that tables can compare. An exception other than UploadError
  // passes through and fails the test.
  std::string upload_code(const std::string& purpose = "tavro") {
    try {
      upload(purpose);
    } catch (const UploadError& e) {
      return e.code;
    }
    return "ok";
  }
  fs::path state(const std::string& purpose = "tavro") const {
    // "user:42" is the scope that kToken's payload leads to.
    return session_path(*options.cache_root, cloud.url(), "user:42", purpose, file.string());
  }
  json::Json session() const { return json::parse(testing::read_file(state())); }
  std::vector<json::Json> events(const std::string& state_name) const {
    std::vector<json::Json> out;
    for (auto& e : console.partial_events()) {
      if (e["state"] == state_name) out.push_back(e);
    }
    return out;
  }
  // Lists the request ids in the order the cloud received them, which shows whether two runs
  // shared a session.
  std::vector<std::string> grant_ids() const {
    std::vector<std::string> ids;
    for (auto& r : cloud.grant_requests()) ids.push_back(r.json()["request_id"]);
    return ids;
  }
};

TEST(AccountScope, UserIdOrTokenDigest) {
  auto token = [](std::string payload) { return "h." + b64url(payload) + ".s"; };
  struct Case {
    std::string token;
    bool user;
  };
  // Whole numbers and digit strings of any length count as a user id. A sign, a fraction, letters,
  // an empty string, a missing id, a payload that is no object and a piece that does not decode
  // all lead to the token's digest.
  const Case cases[] = {
      {token("{\"id\": 42}"), true},    {token("{\"id\": \"42\"}"), true},  {token("{\"id\": 123456789012345678901234567890}"), true},
      {token("{\"id\": \"abc\"}"), false}, {token("{\"id\": -42}"), false},   {token("{\"id\": 4.2}"), false},
      {token("{\"sub\": 42}"), false},  {token("[42]"), false},            {token("{\"id\": \"\"}"), false},
      {"no-dots-at-all", false},        {"h.!!!notbase64.s", false},       {"h." + b64url("not json") + ".s", false},
  };
  for (const auto& c : cases) {
    std::string scope = account_scope(c.token);
    if (c.user) EXPECT_EQ(scope.substr(0, 5), "user:") << c.token;
    else EXPECT_EQ(scope, "token:" + crypto::sha256_hex(c.token)) << c.token;
  }
  EXPECT_EQ(account_scope(token("{\"id\": 42}")), "user:42");
  // Thirty digits do not fit into 64 bits, so this fails if the id passes through a rounded
  // number.
  EXPECT_EQ(account_scope(token("{\"id\": 123456789012345678901234567890}")), "user:123456789012345678901234567890");
  EXPECT_EQ(account_scope(kToken), "user:42");
}

TEST(PrivateUpload, FirstUploadOnThreeThreads) {
  UploadFixture f;
  f.store.gather_parts(3);
  bool session_seen = false;
  f.cloud.set_transform([&](json::Json&, http::Headers&) {
    // Looked at while the cloud answers the grant request, which proves that the session was on
    // disk before the request went out.
    session_seen = fs::exists(f.state()) && f.session()["request_id"] == f.grant_ids().back();
  });
  auto result = f.upload();

  std::string rid = f.grant_ids().at(0);
  EXPECT_TRUE(crypto::is_uuid4(rid));
  EXPECT_EQ(result.object_key, "asr/u42/" + rid + ".m4a");
  EXPECT_EQ(result.bucket->bucket_name(), f.store.bucket());
  EXPECT_EQ(f.store.objects().at(result.object_key), f.content);
  EXPECT_EQ(f.store.rejected_signatures(), 0u);
  // Matches the three threads of a first attempt.
  EXPECT_EQ(f.store.peak_parts_in_flight(), 3);
  EXPECT_EQ(f.store.parts_received().size(), 7u);
  EXPECT_TRUE(session_seen);
  EXPECT_FALSE(fs::exists(f.state()));
  // The lock file outlives the upload, unlike the session file.
  EXPECT_TRUE(fs::exists(f.state().string() + ".lock"));
  EXPECT_EQ(fs::status(*f.options.cache_root).permissions() & fs::perms::all, fs::perms::owner_all);

  auto events = f.console.partial_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(json::dumps(events.front()), "{\"stage\": \"transfer\", \"transfer_stage\": \"asr_upload\", \"message\": "
                                         "\"准备上传音频，正在读取续传进度\", \"state\": \"processing\", \"progress\": 0}");
  EXPECT_EQ(events.back()["message"], "音频上传完成，准备提交识别");
  EXPECT_EQ(events.back()["state"], "completed");
  EXPECT_EQ(events.back()["progress"], 100.0);
  // Transfer events stop at 99, which leaves 100 to the "completed" event sent after the object is
  // whole.
  for (const auto& e : f.events("transferring")) EXPECT_LE(e["progress"].get<double>(), 99.0);
  EXPECT_EQ(f.events("transferring").back()["bytes_done"], f.content.size());
  EXPECT_TRUE(f.events("retrying").empty());
  EXPECT_TRUE(f.events("renewing").empty());

  // Deleting the object uses the same bucket client.
  result.bucket->delete_object(result.object_key);
  EXPECT_EQ(f.store.objects().count(result.object_key), 0u);
}

TEST(PrivateUpload, NamespaceIgnoresTrailingSlashesAndPathSpelling) {
  UploadFixture f(1000);
  fs::path cwd = fs::current_path();
  // The relative path below resolves from here. Its "media/../media" and the extra slashes on the
  // server must still lead to the session path computed from the plain forms.
  fs::current_path(f.dir.path());
  upload_private_audio("media/../media/voice.m4a", kToken, f.cloud.url() + "///", "tavro", f.options);
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(f.state().string() + ".lock"));
  // Another purpose for the same file has a namespace, and so a lock file, of its own.
  f.upload("deepgram");
  EXPECT_TRUE(fs::exists(f.state("deepgram").string() + ".lock"));
  EXPECT_NE(f.state("deepgram"), f.state("tavro"));
  EXPECT_EQ(f.store.operations(), (std::vector<std::string>{"put", "put"}));  // small files: one request each
}

TEST(PrivateUpload, ConnectionDropPastPartThreeResumesInTheNextRun) {
  UploadFixture f;
  f.store.fail({"part", 4, Fault::Cut, 1000});  // curl itself retries a reused connection once
  EXPECT_EQ(f.upload_code(), ASR_UPLOAD_PAUSED);
  f.store.clear_faults();
  // The paused run must leave its session file; the copy is compared during the second run.
  std::string kept = testing::read_file(f.state());
  auto first_run = f.store.parts_received();
  // At least three parts arrived in the first run, and the cut part 4 is not among them.
  EXPECT_EQ(std::count(first_run.begin(), first_run.end(), 4), 0);
  EXPECT_GE(first_run.size(), 3u);

  f.store.clear_history();
  f.clock.advance(6 * 86400.0);  // still within the session's lifetime
  bool unchanged = false;
  f.cloud.set_transform([&](json::Json&, http::Headers&) { unchanged = testing::read_file(f.state()) == kept; });
  auto result = f.upload();
  EXPECT_TRUE(unchanged);
  auto ids = f.grant_ids();
  EXPECT_EQ(ids.front(), ids.back());  // the stored request id again
  auto second_run = f.store.parts_received();
  // Both runs' part numbers together must give each of 1 to 7 exactly once. A part sent again
  // would appear twice, a lost one not at all.
  std::vector<int> all = first_run;
  all.insert(all.end(), second_run.begin(), second_run.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));  // nothing sent twice
  EXPECT_EQ(f.store.objects().at(result.object_key), f.content);
  EXPECT_TRUE(f.store.open_uploads().empty());
}

TEST(PrivateUpload, RetriesAndPause) {
  struct Case {
    const char* name;
    std::function<void(UploadFixture&)> setup;
    std::string outcome;
    // Counts "retrying" events. A paused upload has three, because its fourth failure ends the
    // call instead of announcing another try.
    std::size_t retries;
  };
  const Case cases[] = {
      {"storage cuts", [](UploadFixture& f) { f.store.fail({"part", 0, Fault::Cut, 1000}); }, ASR_UPLOAD_PAUSED, 3},
      {"storage 503", [](UploadFixture& f) { f.store.fail({"init", 0, Fault::Unavailable, 4}); }, ASR_UPLOAD_PAUSED, 3},
      {"grant 503", [](UploadFixture& f) { for (int i = 0; i < 4; ++i) f.cloud.enqueue(Reply::text("", 503)); },
       ASR_UPLOAD_PAUSED, 3},
      {"grant 429 twice", [](UploadFixture& f) { for (int i = 0; i < 2; ++i) f.cloud.enqueue(Reply::text("", 429)); },
       "ok", 2},
      {"part 503 twice", [](UploadFixture& f) { f.store.fail({"part", 2, Fault::Unavailable, 2}); }, "ok", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFixture f;
    c.setup(f);
    double start = f.clock.monotonic();
    EXPECT_EQ(f.upload_code(), c.outcome);
    auto retrying = f.events("retrying");
    ASSERT_EQ(retrying.size(), c.retries);
    double waited = 0;
    for (std::size_t i = 0; i < retrying.size(); ++i) {
      EXPECT_EQ(retrying[i]["message"], fmt::format("上传连接中断，正在恢复（{}/3），已上传进度保留", i + 1));
      EXPECT_FALSE(retrying[i].contains("progress"));
      // Repeats the back-off formula: three retries add up to 1.125 + 2.125 + 4.125 = 7.375
      // seconds, two to 3.25.
      waited += std::min(8.0, std::pow(2.0, static_cast<double>(i))) + 0.125;
    }
    EXPECT_DOUBLE_EQ(f.clock.monotonic() - start, waited);  // 1, 2, 4 s plus the jitter
    // A paused upload keeps its session for the next run, a finished one removes it.
    EXPECT_EQ(fs::exists(f.state()), c.outcome != "ok");
    EXPECT_LE(f.cloud.grants_issued(), 1u);  // retries reuse the grant
  }
}

TEST(PrivateUpload, ExpiredTokenRenewsTheGrant) {
  UploadFixture f;
  // An expired token counts as a credentials failure: one retry, and a second grant under the same
  // request id, so the upload goes on under the same key.
  f.store.fail({"part", 2, Fault::TokenExpired});
  auto result = f.upload();
  EXPECT_EQ(f.events("retrying").size(), 1u);
  EXPECT_EQ(f.events("renewing").size(), 1u);
  EXPECT_EQ(f.cloud.grants_issued(), 2u);
  auto ids = f.grant_ids();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(f.store.objects().at(result.object_key), f.content);
  EXPECT_EQ(f.store.rejected_signatures(), 0u);
}

TEST(PrivateUpload, GrantRefusedIsAuthAndKeepsTheSession) {
  UploadFixture f;
  // A refused grant is final for this call: no retry and no request to the store. The session
  // stays, so a later run can ask again with the same id.
  f.cloud.enqueue(Reply::text("", 401));
  EXPECT_EQ(f.upload_code(), ASR_UPLOAD_AUTH);
  EXPECT_TRUE(f.events("retrying").empty());
  EXPECT_TRUE(fs::exists(f.state()));
  EXPECT_EQ(f.store.signed_requests(), 0u);
}

TEST(PrivateUpload, StorageRefusalAbortsTheUploadAndForgetsTheSession) {
  UploadFixture f;
  // A refusal by the storage is not retried. The multipart upload is aborted first, while the
  // checkpoint still holds its id, and then the session is forgotten.
  f.store.fail({"part", 3, Fault::AccessDenied});
  EXPECT_EQ(f.upload_code(), ASR_UPLOAD_REJECTED);
  EXPECT_TRUE(f.store.open_uploads().empty());
  EXPECT_EQ(f.store.operations().back(), "abort");
  EXPECT_FALSE(fs::exists(f.state()));
  EXPECT_TRUE(fs::is_empty(*f.options.cache_root / "checkpoints"));
  EXPECT_TRUE(f.events("retrying").empty());

  f.upload();
  auto ids = f.grant_ids();
  EXPECT_NE(ids.front(), ids.back());  // a new session
}

TEST(PrivateUpload, FileShrinkingDuringTheUploadIsLocal) {
  UploadFixture f;
  f.store.on_accepted([&](const std::string& op, int) {
    // Once a part is accepted the file is cut to 1 MiB, so the parts beyond that can no longer be
    // read.
    if (op == "part") fs::resize_file(f.file, MiB);
  });
  EXPECT_EQ(f.upload_code(), ASR_UPLOAD_LOCAL);
  // A local failure gives nothing up: session, checkpoint and the open multipart upload all
  // remain.
  EXPECT_TRUE(fs::exists(f.state()));
  EXPECT_FALSE(fs::is_empty(*f.options.cache_root / "checkpoints"));
  EXPECT_FALSE(f.store.open_uploads().empty());
}

TEST(PrivateUpload, StaleSessionsAreAbortedWithTheirOldGrant) {
  struct Case {
    const char* name;
    std::function<void(UploadFixture&)> change;
  };
  const Case cases[] = {
      {"8 days old", [](UploadFixture& f) { f.clock.advance(8 * 86400.0); }},
      {"same size, new content",
       [](UploadFixture& f) {
         // Flipping one bit keeps the size, so the fingerprint alone gives the change away.
         f.content[100] = static_cast<char>(f.content[100] ^ 1);
         std::ofstream(f.file, std::ios::binary | std::ios::trunc) << f.content;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFixture f;
    // Leaves a multipart upload open, which the second run has to abort before starting its own.
    f.store.fail({"part", 4, Fault::Cut, 1000});
    EXPECT_EQ(f.upload_code(), ASR_UPLOAD_PAUSED);
    f.store.clear_faults();
    auto old_session = f.session();
    ASSERT_EQ(f.store.open_uploads().size(), 1u);
    c.change(f);
    auto result = f.upload();
    auto ids = f.grant_ids();
    ASSERT_EQ(ids.size(), 3u);  // the first run, the old grant for the abort, the new session
    EXPECT_EQ(ids[1], old_session["request_id"]);
    // The request made for the abort repeats the recorded size along with the old id.
    EXPECT_EQ(f.cloud.grant_requests()[1].json()["size"], old_session["size"]);
    EXPECT_NE(ids[2], ids[1]);
    EXPECT_TRUE(f.store.open_uploads().empty());  // the old one aborted, the new one completed
    EXPECT_EQ(f.store.objects().at(result.object_key), f.content);
  }
}

TEST(PrivateUpload, UnusableSessionFilesAreReplacedSilently) {
  // The flag tells whether the stored request id is used again. The first five files are dropped:
  // no JSON, no object, a UUID that is not version 4, a size given as a string, and no created_at.
  // The last one is kept although its version is 7.
  const std::pair<const char*, bool> cases[] = {
      {"not json", false},
      {"[1, 2]", false},
      {R"({"request_id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "size": 1000, "created_at": 1.7e9})", false},
      {R"({"request_id": "0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a10", "size": "1000", "created_at": 1.7e9})", false},
      {R"({"request_id": "0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a10", "size": 1000})", false},
      {R"({"version": 7, "request_id": "0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a10", "size": 1000, "created_at": 1.7e9, "fingerprint": "FP"})",
       true},
  };
  for (auto [text, kept] : cases) {
    SCOPED_TRACE(text);
    UploadFixture f(1000);
    std::string record = text;
    auto fp = record.find("\"FP\"");
    // The marker and its quotes, four characters, give way to the file's real hash; otherwise the
    // session would count as stale.
    if (fp != std::string::npos) record.replace(fp, 4, "\"" + runtime::sha256_file(f.file) + "\"");
    // No upload has run yet, so the test makes the folder for the session file itself.
    fs::create_directories(*f.options.cache_root);
    std::ofstream(f.state()) << record;
    f.upload();
    EXPECT_EQ(f.grant_ids().size(), 1u);  // never an abort grant
    EXPECT_EQ(f.grant_ids()[0] == "0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a10", kept);
  }
}

TEST(PrivateUpload, AnotherProcessHoldingTheNamespaceGivesTransferInUse) {
  testing::TempDir dir;
  fs::path file = dir.write("a.m4a", "x");
  fs::path root = dir / "cache";
  // The call has to stop at the lock, before it would contact this address.
  std::string server = "http://127.0.0.1:9";
  fs::path lock = session_path(root, server, "user:42", "tavro", file.string()).string() + ".lock";
  // The lock is held by a process of its own, as when a second copy of the program uploads the
  // same file.
  testing::LockHolderProcess holder(lock);

  testing::ConsoleCapture console;
  FakeClock clock;
  PrivateUploadOptions o;
  o.clock = &clock;
  o.cache_root = root;
  try {
    upload_private_audio(file.string(), kToken, server, "tavro", o);
    ADD_FAILURE() << "the lock should be busy";
  } catch (const UploadError&) {
    ADD_FAILURE() << "not an upload error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), runtime::TRANSFER_IN_USE_MESSAGE);
  }
  // The whole default lock timeout of 60 seconds must pass on the fake clock, counted from 1000.
  EXPECT_GE(clock.monotonic(), 1000.0 + 60.0);
  // The first progress event is sent after the lock is taken, so a busy namespace prints none.
  EXPECT_TRUE(console.partial_events().empty());
}

TEST(PrivateUpload, MissingFileFailsBeforeAnything) {
  testing::TempDir dir;
  testing::ConsoleCapture console;
  PrivateUploadOptions o;
  o.cache_root = dir / "cache";
  // The stat call fails first, which is why neither the cache folder nor an event appears.
  EXPECT_THROW(upload_private_audio((dir / "none.m4a").string(), kToken, "http://127.0.0.1:9", "tavro", o),
               std::system_error);
  EXPECT_FALSE(fs::exists(dir / "cache"));
  EXPECT_TRUE(console.partial_events().empty());
}

}  // namespace
}  // namespace qvn::asr
