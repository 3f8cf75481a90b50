/*
 * Tests the storage client against an in-process fake store: signing strings and addresses first,
 * then whole uploads, resumes and failures. The pure functions are checked with fixed inputs,
 * while the upload tests share a fixture that ties together one fake store, one temporary
 * directory and one set of resume records. An upload test writes a local file, runs the upload,
 * then asks the fake which operations, parts and objects it saw. The resume tests run the upload
 * twice on the same fixture, with a fault armed before the first run and the history cleared
 * before the second, so that the later counts describe the second run alone.
 */
#include "asr/oss_client.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "testing/fake_oss.h"
#include "testing/temp_dir.h"

namespace qvn::asr::oss {
namespace {

using testing::FakeObjectStore;
namespace fs = std::filesystem;

// 64 bits wide so that products such as 10000 * MiB (10,485,760,000) do not wrap at 32 bits.
constexpr std::uint64_t MiB = 1024 * 1024;

// Hands out one immutable snapshot made at construction. Upload threads may ask concurrently,
// because each call only copies the shared pointer.
class FixedCredentials : public CredentialsProvider {
 public:
  explicit FixedCredentials(Credentials c) : creds_(std::make_shared<const Credentials>(std::move(c))) {}
  std::shared_ptr<const Credentials> get_credentials() override { return creds_; }

 private:
  std::shared_ptr<const Credentials> creds_;
};

// The seed fixes the sequence, so a failing upload test sees the same bytes on every run.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// State that outlives a single client. Each bucket() call builds a new Bucket, but the store and
// the records stay, which is how a second upload in the same test finds what the first one left.
// dir must be declared before records, whose initializer uses it.
struct StoreFixture {
  FakeObjectStore store;
  testing::TempDir dir;
  ResumableStore records{dir / "checkpoints"};

  // The secret reaches only the client side; the store keeps expecting "SK-secret". Passing
  // another value therefore produces requests with a wrong signature.
  explicit StoreFixture(std::string secret = "SK-secret") {
    store.add_credentials("AK1", "SK-secret", "TOKEN-1");
    creds = Credentials{"AK1", std::move(secret), "TOKEN-1"};
  }
  Credentials creds;

  std::unique_ptr<Bucket> bucket() {
    BucketOptions o;
    o.ca_file = store.ca_file();
    return std::make_unique<Bucket>(std::make_shared<FixedCredentials>(creds), "https://" + store.endpoint(),
                                    store.bucket(), o);
  }
  // The result points at this fixture's records, so it must not outlive the fixture. Threshold and
  // part size keep their defaults of 5 MiB and 1 MiB, on which the part counts in the tests rely.
  ResumableOptions options(int threads = 3) {
    ResumableOptions o;
    o.store = &records;
    o.num_threads = threads;
    o.headers = {{"Content-Type", "audio/mp4"}};
    return o;
  }
};

TEST(OssSigning, KnownVector) {
  http::Headers headers = {{"Content-MD5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM="},
                           {"Content-Type", "text/html"},
                           {"Date", "Thu, 17 Nov 2005 18:49:58 GMT"},
                           {"X-OSS-Meta-Author", "foo@bar.com"},
                           {"X-OSS-Magic", "abracadabra"},
                           {"Host", "oss-example.oss-cn-hangzhou.aliyuncs.com"}};
  std::string to_sign = string_to_sign("PUT", headers, "oss-example", "nelson", {});
  // Host is left out, the x-oss- names are lower-cased, and they are sorted: magic comes before
  // meta-author although it was given after it.
  EXPECT_EQ(to_sign,
            "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
            "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson");
  EXPECT_EQ(sign_v1("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", to_sign), "26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(OssSigning, CanonicalResource) {
  struct Case {
    http::Query query;
    std::string key;
    std::string expected;
  };
  // Parameters that are not signed sub-resources, here part-number-marker and max-parts, must
  // vanish from the result, and the signed ones are sorted whatever order they were given in.
  const Case cases[] = {
      {{}, "a/b.m4a", "/bkt/a/b.m4a"},
      {{{"uploads", ""}}, "k", "/bkt/k?uploads"},
      {{{"uploadId", "U1"}, {"partNumber", "3"}}, "k", "/bkt/k?partNumber=3&uploadId=U1"},
      {{{"part-number-marker", "5"}, {"uploadId", "U1"}, {"max-parts", "2"}}, "k", "/bkt/k?uploadId=U1"},
      {{}, "音 频/x y+z", "/bkt/音 频/x y+z"},  // raw key, never encoded
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_resource("bkt", c.key, c.query), c.expected) << c.expected;
}

TEST(OssBucket, AddressForms) {
  auto creds = std::make_shared<FixedCredentials>(Credentials{"a", "b", "c"});
  EXPECT_EQ(Bucket(creds, "https://127.0.0.1:9000", "bkt").object_url("asr/a b+%.m4a"),
            "https://127.0.0.1:9000/bkt/asr/a%20b%2B%25.m4a");
  // A single trailing slash on the endpoint is accepted and does not show up doubled in the
  // address.
  EXPECT_EQ(Bucket(creds, "https://oss-cn-hangzhou.aliyuncs.com/", "bkt").object_url("asr/x?y#z"),
            "https://bkt.oss-cn-hangzhou.aliyuncs.com/asr/x%3Fy%23z");
  // Only segments that are exactly "." or ".." get their dots escaped; "a.b" and "..." stay as
  // they are.
  EXPECT_EQ(Bucket(creds, "https://127.0.0.1:9000", "bkt").object_url("asr/./u/../a.b/.../."),
            "https://127.0.0.1:9000/bkt/asr/%2E/u/%2E%2E/a.b/.../%2E");
  // In turn: a path after the host, user information, an empty host, and a scheme other than
  // https.
  for (const char* endpoint : {"https://evil.com/x", "https://user@host", "https://", "ftp://host"}) {
    EXPECT_THROW(Bucket(creds, endpoint, "bkt"), std::invalid_argument) << endpoint;
  }
  // In a virtual-hosted address the bucket name becomes the front of the host, so a name with a
  // dot and a slash could redirect the request to another host.
  EXPECT_THROW(Bucket(creds, "https://host", "bkt.evil.com/"), std::invalid_argument);
}

TEST(OssBucket, MultipartUploadOnThreeThreadsWithEverySignatureValid) {
  StoreFixture f;
  // Seven full parts of 1 MiB and an eighth of 123 bytes.
  std::string content = random_bytes(7 * MiB + 123, 1);
  fs::path file = f.dir.write("audio.m4a", content);
  auto bucket = f.bucket();
  f.store.gather_parts(3);
  std::vector<std::uint64_t> seen;
  std::mutex m;
  ResumableOptions o = f.options(3);
  o.progress = [&](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(m);
    EXPECT_EQ(total, content.size());
    seen.push_back(done);
  };
  resumable_upload(*bucket, "asr/u/k.m4a", file.string(), o);

  EXPECT_EQ(f.store.objects().at("asr/u/k.m4a"), content);
  EXPECT_EQ(f.store.rejected_signatures(), 0u);
  EXPECT_EQ(f.store.signed_requests(), 1u + 8u + 1u);  // init, 8 parts, complete
  EXPECT_EQ(f.store.peak_parts_in_flight(), 3);
  // Three threads finish in no fixed order, so the part numbers are sorted before comparing.
  auto parts = f.store.parts_received();
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), content.size());
  EXPECT_TRUE(f.store.open_uploads().empty());
  EXPECT_TRUE(fs::is_empty(f.dir / "checkpoints"));  // record dropped after Complete
}

TEST(OssBucket, SmallFileIsOnePutWithItsContentType) {
  StoreFixture f;
  fs::path file = f.dir.write("short.wav", "RIFF....");
  resumable_upload(*f.bucket(), "asr/u/short.wav", file.string(), f.options());
  EXPECT_EQ(f.store.objects().at("asr/u/short.wav"), "RIFF....");
  EXPECT_EQ(f.store.operations(), std::vector<std::string>{"put"});
  EXPECT_EQ(f.store.server().last_request().header("Content-Type"), "audio/mp4");
  // Below the threshold nothing is recorded, and merely constructing the store must not create its
  // directory.
  EXPECT_FALSE(fs::exists(f.dir / "checkpoints"));
}

// The HTTP client must not resolve "." segments away: the request has to
// reach the key that was signed.
TEST(OssBucket, DotSegmentsReachTheSignedKey) {
  StoreFixture f;
  fs::path file = f.dir.write("short.m4a", "abc");
  resumable_upload(*f.bucket(), "asr/./u/k.m4a", file.string(), f.options());
  EXPECT_EQ(f.store.rejected_signatures(), 0u);
  EXPECT_EQ(f.store.objects().count("asr/./u/k.m4a"), 1u);
  EXPECT_EQ(f.store.objects().count("asr/u/k.m4a"), 0u);
}

TEST(OssBucket, CutConnectionResumesWithOnlyTheMissingParts) {
  StoreFixture f;
  // Three stored parts at two per page take two pages, so a client that stopped after the first
  // would send part 3 again.
  f.store.set_list_page_size(2);  // the resume reads ListParts over several pages
  std::string content = random_bytes(7 * MiB, 2);
  fs::path file = f.dir.write("audio.m4a", content);
  f.store.fail({"part", 4, FakeObjectStore::Fault::Cut, 100});  // curl itself may retry a reused connection
  try {
    // With one thread the parts go out in order, so exactly 1 to 3 are stored when part 4 fails.
    resumable_upload(*f.bucket(), "asr/u/k.m4a", file.string(), f.options(1));
    FAIL() << "the cut should fail the upload";
  } catch (const OssError& e) {
    EXPECT_EQ(e.status, OssError::TRANSPORT_STATUS);
    EXPECT_EQ(e.transport, http::ErrorKind::Connect);
  }
  EXPECT_GE(f.store.cuts(), 1u);
  EXPECT_EQ(f.store.parts_received(), (std::vector<int>{1, 2, 3}));
  f.store.clear_faults();
  // The record has to survive the failure, since the next run finds the upload id through it.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir / "checkpoints"), fs::directory_iterator()), 1);

  f.store.clear_history();
  resumable_upload(*f.bucket(), "asr/u/k.m4a", file.string(), f.options(3));
  auto parts = f.store.parts_received();
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<int>{4, 5, 6, 7}));
  // Starting with a list rather than an init shows that the old upload was continued.
  EXPECT_EQ(f.store.operations().front(), "list");
  EXPECT_EQ(f.store.objects().at("asr/u/k.m4a"), content);
}

// A record that cannot be trusted is dropped and the upload starts over.
TEST(OssBucket, ResumeRecordIsDroppedWhenItNoLongerFits) {
  // spoil runs between the failed upload and the retry, and invalidates either the record, the
  // file or the upload.
  struct Case {
    const char* name;
    std::function<void(StoreFixture&, const fs::path& file)> spoil;
  };
  const Case cases[] = {
      {"malformed",
       [](StoreFixture& f, const fs::path&) {
         for (auto& e : fs::directory_iterator(f.dir / "checkpoints")) std::ofstream(e.path(), std::ios::trunc) << "{oops";
       }},
      {"file touched",
       [](StoreFixture&, const fs::path& file) {
         // Sets the modification time to 1000 seconds after the epoch. Size and content stay the
         // same, so the time alone must reveal the change.
         struct timeval times[2] = {{1000, 0}, {1000, 0}};
         ::utimes(file.c_str(), times);
       }},
      {"upload gone", [](StoreFixture& f, const fs::path&) { f.store.fail({"list", 0, FakeObjectStore::Fault::NoSuchUpload}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    std::string content = random_bytes(6 * MiB, 3);
    fs::path file = f.dir.write("a.m4a", content);
    f.store.fail({"part", 2, FakeObjectStore::Fault::Unavailable});
    EXPECT_THROW(resumable_upload(*f.bucket(), "asr/k", file.string(), f.options(1)), OssError);
    c.spoil(f, file);
    f.store.clear_history();
    resumable_upload(*f.bucket(), "asr/k", file.string(), f.options(1));
    auto ops = f.store.operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "init"), 1);
    // Part 1 was accepted before the failure, so a resume would send only five parts; six mean a
    // full restart.
    EXPECT_EQ(f.store.parts_received().size(), 6u);
    EXPECT_EQ(f.store.objects().at("asr/k"), content);
  }
}

TEST(OssBucket, ServiceErrorsAreTypedAndKeepSecretsOut) {
  StoreFixture f;
  f.store.fail({"delete", 0, FakeObjectStore::Fault::AccessDenied});
  try {
    f.bucket()->delete_object("asr/x");
    FAIL();
  } catch (const OssError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.code, "AccessDenied");
    EXPECT_EQ(e.details.at("Code"), "AccessDenied");
    EXPECT_EQ(e.request_id.substr(0, 4), "FAKE");
  }

  StoreFixture wrong("not-the-secret");
  try {
    wrong.bucket()->abort_multipart_upload("asr/x", "U1");
    FAIL();
  } catch (const OssError& e) {
    EXPECT_EQ(e.code, "SignatureDoesNotMatch");
    EXPECT_EQ(e.details.count("StringToSign"), 0u);
    EXPECT_EQ(e.details.count("SignatureProvided"), 0u);
    std::string text = e.what();
    // "OSS AK1" is how the V1 Authorization header begins for this key id, so finding it would
    // mean the header had leaked into the message.
    for (const char* secret : {"TOKEN-1", "not-the-secret", "OSS AK1"}) EXPECT_EQ(text.find(secret), std::string::npos);
  }
  EXPECT_EQ(wrong.store.rejected_signatures(), 1u);
}

TEST(OssBucket, TransportFailureKeepsItsKind) {
  auto creds = std::make_shared<FixedCredentials>(Credentials{"a", "b", "c"});
  int port;
  {
    // The inner scope destroys the server before the request is made, leaving a port number on
    // which it no longer listens.
    testing::FakeHttpServer gone;
    port = gone.port();
  }
  BucketOptions o;
  o.connect_timeout = 2;
  Bucket bucket(creds, "https://127.0.0.1:" + std::to_string(port), "bkt", o);
  try {
    bucket.delete_object("k");
    FAIL();
  } catch (const OssError& e) {
    EXPECT_EQ(e.status, OssError::TRANSPORT_STATUS);
    EXPECT_EQ(e.transport, http::ErrorKind::Connect);
  }
}

TEST(OssParts, PartSizeGrowsPastTenThousandParts) {
  EXPECT_EQ(determine_part_size(7 * MiB, MiB), MiB);
  EXPECT_EQ(determine_part_size(10000 * MiB, MiB), MiB);
  // One byte over 10000 MiB would need 10001 parts of 1 MiB; doubling once to 2 MiB brings that
  // down to 5001.
  EXPECT_EQ(determine_part_size(10000 * MiB + 1, MiB), 2 * MiB);
}

}  // namespace
}  // namespace qvn::asr::oss
