/*
 * Tests the address rule, ensure_model and the choice of the model folder. The download tests
 * share a Store fixture, which ties a fake HTTPS server, a temporary folder, a fake clock and
 * captured console output to a catalogue pinning the server's artifact. A test usually puts a file
 * in the folder, builds a ModelStore with make, calls ensure_model, and then looks at the returned
 * path or message, the file on disk, the printed lines or the server's request count.
 */
#include "vocal/model_store.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "runtime/runtime_paths.h"
#include "testing/scoped_env.h"
#include "vocal/model_download.h"
#include "vocal/vocal_test_util.h"

namespace qvn::vocal {
namespace {

namespace fs = std::filesystem;
using test::ArtifactServer;

TEST(TrustedModelUrl, Table) {
  const std::set<std::string> hosts = {"models.example.com", "bucket.storage.example"};
  struct Case {
    const char* url;
    bool trusted;
  };
  // The accepted rows come first and show that scheme and host ignore case and that the bare
  // folder address passes. The refused rows mostly change one part of a good address, so a failing
  // row points at the check that changed.
  const Case cases[] = {
      {"https://models.example.com/models/vocal/vocal-v3.onnx", true},
      {"https://bucket.storage.example/models/vocal/a/b.onnx", true},
      {"https://MODELS.Example.COM/models/vocal/x.onnx", true},
      {"HTTPS://models.example.com/models/vocal/x.onnx", true},
      {"https://models.example.com/models/vocal/", true},
      {"http://models.example.com/models/vocal/x.onnx", false},
      {"ftp://models.example.com/models/vocal/x.onnx", false},
      {"https:models.example.com/models/vocal/x.onnx", false},
      {"https:///models/vocal/x.onnx", false},
      {"https://evil.example/models/vocal/x.onnx", false},
      {"https://models.example.com.evil.example/models/vocal/x.onnx", false},
      {"https://models.example.com:443/models/vocal/x.onnx", false},
      {"https://models.example.com:/models/vocal/x.onnx", false},
      {"https://user@models.example.com/models/vocal/x.onnx", false},
      {"https://user:pw@models.example.com/models/vocal/x.onnx", false},
      {"https://evil.example@models.example.com/models/vocal/x.onnx", false},
      {"https://models.example.com/models/vocal/x.onnx?v=1", false},
      {"https://models.example.com/models/vocal/x.onnx?", false},
      {"https://models.example.com/models/vocal/x.onnx#top", false},
      {"https://models.example.com/models/vocal", false},
      {"https://models.example.com/models/other/x.onnx", false},
      {"https://models.example.com/Models/Vocal/x.onnx", false},
      {"https://models.example.com/models/vocal/../other/x.onnx", false},
      {"https://models.example.com/models/vocal/./x.onnx", false},
      {"https://models.example.com", false},
      {" https://models.example.com/models/vocal/x.onnx", false},
      {"https://models.example.com/models/vocal/x y.onnx", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted_model_url(c.url, hosts), c.trusted) << c.url;
  // With no hosts listed, even a well-formed address is refused.
  EXPECT_FALSE(trusted_model_url("https://models.example.com/models/vocal/x.onnx", {}));
}

// A store whose catalogue pins the artifact of an HTTPS fake.
struct Store {
  ArtifactServer art;
  testing::TempDir dir;
  // Initialised from dir, so dir has to stay declared above it. The folder does not exist until
  // put or ensure_model creates it, which lets tests check whether it was made.
  fs::path folder = dir / "store" / "models";
  FakeClock clock;
  testing::ConsoleCapture capture;

  // An empty argument stands for the matching value from art, so a test spells out only the part
  // of the pin it is about. The returned store keeps a reference to clock and must not outlive
  // this fixture.
  ModelStore make(std::string url = "", std::string size = "", std::string sha = "") {
    ModelCatalogue catalogue =
        make_catalogue("vocal.onnx", url.empty() ? art.url() : url, size.empty() ? std::to_string(art.body.size()) : size,
                       sha.empty() ? art.sha256 : sha, std::string(test::kHost) + ",bucket.localhost");
    return ModelStore(std::move(catalogue), folder, art.transport(), clock);
  }
  fs::path model() const { return folder / "vocal.onnx"; }
  // Writes the bytes directly under the model's final name, as if an earlier run had left them
  // there.
  void put(const std::string& bytes) {
    fs::create_directories(folder);
    std::FILE* f = std::fopen(model().c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // A call that succeeds yields "no error", so a test expecting a message fails with a readable
  // comparison.
  std::string error(ModelStore& store, const std::string& name = "vocal.onnx") {
    try {
      store.ensure_model(name);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST(EnsureModel, VerifiedModelIsUsedWithoutLockNetworkOrMessage) {
  Store s;
  s.put(s.art.body);
  std::string upper = s.art.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both forms must still match: the size is parsed from text with spaces around it, and the
  // digest is folded to lower case before the comparison.
  ModelStore store = s.make("", " " + std::to_string(s.art.body.size()) + " ", upper);  // text size, upper-case digest
  EXPECT_EQ(store.ensure_model("vocal.onnx"), s.model());
  // The next three checks show that a matching file returns before the download: no request, no
  // lock file, and nothing printed.
  EXPECT_EQ(s.art.server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(model_lock_path(s.model())));
  EXPECT_EQ(s.capture.out(), "");
}

TEST(EnsureModel, DownloadsWhenTheStoredFileDoesNotMatch) {
  struct Case {
    const char* name;
    bool same_size;  // same size, other digest: reported before the download
  };
  for (const Case& c : {Case{"other digest", true}, Case{"other size", false}}) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so the file, the captured output and the server state of one
    // cannot affect the other.
    Store s;
    s.art.serve();
    std::string stale = s.art.body;
    // Flipping one bit keeps the length but changes the digest, so the file passes the size test
    // and fails only at the hash.
    stale[0] ^= 1;
    s.put(c.same_size ? stale : "short");
    ModelStore store = s.make();
    EXPECT_EQ(store.ensure_model("vocal.onnx"), s.model());
    EXPECT_EQ(testing::read_file(s.model()), s.art.body);
    std::string mismatch = "[VocalSep] 已有模型哈希不匹配，将从可信源重新获取: " + s.model().string() + "\n";
    std::string lines = "[VocalSep] 正在从 Quorvio 下载模型(~64MB)...\n";
    std::string out = s.capture.out();
    // The mismatch line must open the output in the same-size case and must not in the other,
    // because a file of the wrong length is never hashed.
    EXPECT_EQ(out.starts_with(mismatch), c.same_size) << out;
    EXPECT_NE(out.find(lines), std::string::npos);
    EXPECT_TRUE(out.ends_with("[VocalSep] 模型下载完成: " + s.model().string() + "\n")) << out;
  }
}

TEST(EnsureModel, FailedDownloadKeepsTheOldFile) {
  Store s;
  // The server answers 403, which is expected to surface as the paused message.
  s.art.server.set_default("GET", test::kPath, testing::Reply::text("no", 403));
  std::string stale = s.art.body;
  stale[0] ^= 1;
  s.put(stale);
  ModelStore store = s.make();
  EXPECT_EQ(s.error(store), MODEL_DOWNLOAD_PAUSED_MESSAGE);
  // The old file does not match the pin either, yet a failed download must leave its bytes as they
  // were.
  EXPECT_EQ(testing::read_file(s.model()), stale);
}

TEST(EnsureModel, RefusalsBeforeAnyRequest) {
  Store s;
  s.art.serve();
  // A catalogue entry without its whole pin cannot be downloaded.
  for (int missing = 0; missing < 3; ++missing) {
    // Each round blanks one field: 0 the address, 1 the size, 2 the digest. The message is the
    // same as for a name the catalogue does not hold.
    ModelCatalogue catalogue = make_catalogue("vocal.onnx", missing == 0 ? "" : s.art.url(),
                                              missing == 1 ? "" : "300000", missing == 2 ? "" : s.art.sha256, "localhost");
    ModelStore store(catalogue, s.folder, s.art.transport(), s.clock);
    EXPECT_EQ(s.error(store), "未知模型 vocal.onnx，无法自动下载");
    // The pin is checked before create_directories, so these refusals leave no folder behind.
    EXPECT_FALSE(fs::exists(s.folder));
  }
  ModelStore store = s.make();
  EXPECT_EQ(s.error(store, "other.onnx"), "未知模型 other.onnx，无法自动下载");

  // The explicit port is enough for a refusal, although 443 is the default for https.
  ModelStore untrusted = s.make("https://localhost:443" + std::string(test::kPath));
  EXPECT_EQ(s.error(untrusted), UNTRUSTED_URL_MESSAGE);
  EXPECT_TRUE(fs::is_directory(s.folder));  // made before the address is checked
  // Covers the whole test: none of the refusals above may have reached the server, although it was
  // ready to serve the artifact.
  EXPECT_EQ(s.art.server.request_count(), 0u);
}

TEST(EnsureModel, DeploymentWithoutPinCannotDownload) {
  // This build is configured without a pin (the default settings).
  const ModelCatalogue& catalogue = deployment_catalogue();
  ASSERT_EQ(catalogue.params.size(), 1u);
  ASSERT_NE(catalogue.find(catalogue.default_model), nullptr);
  const ModelParams& p = *catalogue.find(catalogue.default_model);
  EXPECT_EQ(p.n_fft, 6144);
  EXPECT_EQ(p.dim_f, 3072);
  EXPECT_EQ(p.dim_t, 256);
  EXPECT_EQ(p.hop_length, 1024);
  EXPECT_DOUBLE_EQ(p.compensate, 1.035);
  // The parameters above are checked in either configuration; the refusal below can only be seen
  // when no address is pinned.
  if (p.download_url) GTEST_SKIP() << "configured with a vocal model pin";
  testing::TempDir dir;
  // Uses the default transport and the system clock. Neither comes into play, since ensure_model
  // throws at the pin check.
  ModelStore store(catalogue, dir.path());
  try {
    store.ensure_model(catalogue.default_model);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "未知模型 " + catalogue.default_model + "，无法自动下载");
  }
}

TEST(ModelDir, FromTheEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv env("QVN_CACHE_DIR", (dir / "cache").string());
  // A value of nothing but white space must count as unset and fall back to "models" under the
  // cache folder.
  env.set("QVN_MODEL_DIR", " \t ");
  EXPECT_EQ(model_dir_from_environment(), dir / "cache" / "models");
  env.set("QVN_MODEL_DIR", std::nullopt);
  EXPECT_EQ(model_dir_from_environment(), dir / "cache" / "models");
  env.set("QVN_MODEL_DIR", "  " + (dir / "mine").string() + "\n");
  EXPECT_EQ(model_dir_from_environment(), dir / "mine");
  // A relative value is resolved against the current directory, and its "." segment is dropped.
  env.set("QVN_MODEL_DIR", "rel/./models");
  EXPECT_EQ(model_dir_from_environment(), fs::current_path() / "rel" / "models");
  // Working out the folder must not create anything on disk.
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

}  // namespace
}  // namespace qvn::vocal
