/*
 * Checks the usage record, and runs the upload wrapper against a fake vendor cloud and a fake
 * object store. The fixture points QVN_AUTH_SERVER at the fake cloud and moves the cache into a
 * temporary folder, so the real upload path runs underneath. The tests follow an upload into the
 * table of pending deletes and out again through cleanup, including a refused delete and a refused
 * grant.
 */
#include "asr/private_asr_upload.h"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "testing/console_capture.h"
#include "testing/fake_oss.h"
#include "testing/temp_dir.h"

namespace qvn::asr {
namespace {

namespace fs = std::filesystem;
using testing::FakeObjectStore;

TEST(UsageRequestPayload, Rules) {
  struct Case {
    json::Json options;
    std::string expected;
  };
  // The first four cases lack a usable video id or run id and give an empty record, whatever else
  // is set. The others show numbers turned into strings (17 becomes "17"), an empty stage replaced
  // by "asr", and an empty name or null duration left out while a duration of 0.0 is kept.
  const Case cases[] = {
      {{{"usage_video_id", "v1"}, {"usage_stage", "x"}, {"usage_video_name", "n"}, {"usage_video_duration_sec", 3.5}},
       "{}"},
      {{{"usage_video_id", "v1"}, {"usage_run_id", ""}}, "{}"},
      {{{"usage_video_id", nullptr}, {"usage_run_id", "r"}}, "{}"},
      {json::Json::object(), "{}"},
      {{{"usage_run_id", "r1"}, {"usage_video_id", "v1"}},
       R"({"usage_video_id": "v1", "usage_run_id": "r1", "usage_stage": "asr"})"},
      {{{"usage_video_id", 17}, {"usage_run_id", 2.5}, {"usage_stage", "tts"}, {"usage_segment_id", "s"}},
       R"({"usage_video_id": "17", "usage_run_id": "2.5", "usage_stage": "tts"})"},
      {{{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_stage", ""}, {"usage_video_name", ""},
        {"usage_video_duration_sec", 0.0}},
       R"({"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr", "usage_video_duration_sec": 0.0})"},
      {{{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_video_name", "片.mp4"}, {"usage_video_duration_sec", nullptr}},
       R"({"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr", "usage_video_name": "片.mp4"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dumps(usage_request_payload(c.options)), c.expected) << c.options;
  EXPECT_EQ(json::dumps(usage_request_payload({{"usage_video_id", "v"}, {"usage_run_id", "r"}}, "tts")),
            R"({"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "tts"})");
}

struct WrapperFixture {
  FakeObjectStore store;
  testing::FakeVendorCloud cloud{store, "tok"};
  testing::TempDir dir;
  FakeClock clock;
  PrivateUploadOptions options;
  fs::path file;

  WrapperFixture() {
    options.clock = &clock;
    options.cache_root = dir / "cache";
    options.ca_file = store.ca_file();
    // 4000 bytes stay below the 5 MiB multipart threshold, so this file goes out in one put
    // request.
    file = dir.write("a.wav", std::string(4000, 'w'));
    ::setenv("QVN_AUTH_SERVER", (cloud.url() + "//").c_str(), 1);
  }
  // The variable belongs to the whole process and would otherwise reach later tests.
  ~WrapperFixture() { ::unsetenv("QVN_AUTH_SERVER"); }
};

TEST(PrivateAsrUpload, DeepgramUploadsAreDeletedOnceTavroNever) {
  WrapperFixture f;
  std::string dg = upload_to_private_asr_oss(f.file.string(), "tok", "deepgram", f.options);
  EXPECT_EQ(f.cloud.grant_requests().at(0).path, "/auth/asr/upload/init");  // trailing "/" gone
  EXPECT_EQ(f.cloud.grant_requests().at(0).json()["purpose"], "deepgram");
  EXPECT_TRUE(private_asr_upload_pending(dg));
  EXPECT_EQ(f.store.objects().count(dg), 1u);

  // Capturing starts after the upload, whose progress events would otherwise appear in the output
  // checked below.
  testing::ConsoleCapture console;
  cleanup_private_asr_upload(dg);
  EXPECT_EQ(f.store.objects().count(dg), 0u);
  EXPECT_FALSE(private_asr_upload_pending(dg));
  // Comparing the request log with this copy shows that the repeated, null and empty keys send
  // nothing to the store.
  auto ops = f.store.operations();
  cleanup_private_asr_upload(dg);  // a second call does nothing
  cleanup_private_asr_upload(std::nullopt);
  cleanup_private_asr_upload("");
  EXPECT_EQ(f.store.operations(), ops);

  EXPECT_EQ(console.out(), "");

  // A "tavro" key does not enter the table, so cleanup returns early and the object remains.
  std::string tv = upload_to_private_asr_oss(f.file.string(), "tok", "tavro", f.options);
  EXPECT_FALSE(private_asr_upload_pending(tv));
  cleanup_private_asr_upload(tv);
  EXPECT_EQ(f.store.objects().count(tv), 1u);
}

// The product's defaults: the cache under HOME, trust from the environment's
// CA bundle, the server from QVN_AUTH_SERVER.
TEST(PrivateAsrUpload, DefaultsComeFromTheEnvironment) {
  WrapperFixture f;
  std::string home = f.dir.path().string();
  const char* old_home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv replaces the
  // variable.
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("REQUESTS_CA_BUNDLE", f.store.ca_file().c_str(), 1);
  // With no purpose given, the default "deepgram" applies, which is why the cleanup below can
  // delete the object.
  std::string key = upload_to_private_asr_oss(f.file.string(), "tok");
  EXPECT_EQ(f.store.objects().count(key), 1u);
  EXPECT_TRUE(fs::is_directory(f.dir / ".oss_resume_private" / "v2"));
  cleanup_private_asr_upload(key);
  EXPECT_EQ(f.store.objects().count(key), 0u);
  ::unsetenv("REQUESTS_CA_BUNDLE");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(PrivateAsrUpload, FailedDeleteIsDroppedSilently) {
  WrapperFixture f;
  std::string key = upload_to_private_asr_oss(f.file.string(), "tok", "deepgram", f.options);
  // The refused delete throws inside cleanup after the key has left the table, so the key is no
  // longer pending although the object is still stored.
  f.store.fail({"delete", 0, FakeObjectStore::Fault::AccessDenied});
  testing::ConsoleCapture console;
  cleanup_private_asr_upload(key);
  EXPECT_EQ(console.out() + console.err(), "");
  EXPECT_FALSE(private_asr_upload_pending(key));
  EXPECT_EQ(f.store.objects().count(key), 1u);
}

TEST(PrivateAsrUpload, ErrorsPassUnchangedAndNothingIsKept) {
  WrapperFixture f;
  // The refused grant throws before the wrapper gets a result, so there is no key or client to put
  // in the table.
  f.cloud.enqueue(testing::Reply::text("", 403));
  try {
    upload_to_private_asr_oss(f.file.string(), "tok", "deepgram", f.options);
    FAIL();
  } catch (const UploadError& e) {
    EXPECT_EQ(e.code, ASR_UPLOAD_AUTH);
  }
}

// Once Complete succeeded, a session file that cannot be removed is logged
// and the upload still succeeds.
TEST(PrivateAsrUpload, CompletedUploadIsNeverReportedAsFailure) {
  WrapperFixture f;
  // 6 MiB is above the multipart threshold, which gives the upload a "complete" request for the
  // hook to catch.
  std::string big(6 * 1024 * 1024, 'b');
  f.file = f.dir.write("big.m4a", big);
  f.store.on_accepted([&](const std::string& op, int) {
    if (op != "complete") return;
    for (auto& e : fs::directory_iterator(*f.options.cache_root)) {
      if (e.path().extension() == ".json") {
        fs::remove(e.path());
        // A folder with something in it now has the session file's name, and fs::remove throws on
        // a folder that is not empty.
        fs::create_directories(e.path() / "in-the-way");
      }
    }
  });
  testing::ConsoleCapture console;
  std::string key = upload_to_private_asr_oss(f.file.string(), "tok", "tavro", f.options);
  EXPECT_EQ(f.store.objects().at(key), big);
  EXPECT_NE(console.out().find("⚠️ Upload complete, but its session file stays"), std::string::npos);
  EXPECT_EQ(console.partial_events().back()["state"], "completed");
}

}  // namespace
}  // namespace qvn::asr
