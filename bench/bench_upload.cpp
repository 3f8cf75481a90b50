// Private upload over loopback TLS against the fake object store (which
// checks every signature): throughput of a 64 MiB multipart upload on 3
// threads (target: >= 100 MB/s), the whole resumable private upload with
// its fingerprint and grant, and the cost of one signed part request.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "asr/oss_client.h"
#include "asr/private_upload.h"
#include "testing/console_capture.h"
#include "testing/fake_oss.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn;
constexpr std::size_t kSize = 64u << 20;

class FixedCredentials : public asr::oss::CredentialsProvider {
 public:
  std::shared_ptr<const asr::oss::Credentials> get_credentials() override { return creds_; }

 private:
  std::shared_ptr<const asr::oss::Credentials> creds_ =
      std::make_shared<const asr::oss::Credentials>(asr::oss::Credentials{"AK", "SK", "TOKEN"});
};

struct Env {
  testing::FakeObjectStore store;
  testing::TempDir dir{"qvn-bench-upload-"};
  std::filesystem::path file;
  Env() {
    store.set_part_delay(0);
    store.add_credentials("AK", "SK", "TOKEN");
    std::string data(kSize, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    file = dir.write("audio.m4a", data);
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_MultipartUpload3Threads(benchmark::State& state) {
  Env& e = env();
  asr::oss::BucketOptions o;
  o.ca_file = e.store.ca_file();
  asr::oss::Bucket bucket(std::make_shared<FixedCredentials>(), "https://" + e.store.endpoint(), e.store.bucket(), o);
  asr::oss::ResumableStore records(e.dir / "checkpoints");
  asr::oss::ResumableOptions ro;
  ro.store = &records;
  ro.num_threads = 3;
  for (auto _ : state) asr::oss::resumable_upload(bucket, "asr/bench.m4a", e.file.string(), ro);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_MultipartUpload3Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PrivateUploadWhole(benchmark::State& state) {
  Env& e = env();
  testing::FakeVendorCloud cloud(e.store, "tok");
  testing::ConsoleCapture quiet;
  asr::PrivateUploadOptions o;
  o.cache_root = e.dir / "cache";
  o.ca_file = e.store.ca_file();
  for (auto _ : state) asr::upload_private_audio(e.file.string(), "tok", cloud.url(), "tavro", o);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PrivateUploadWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One signed UploadPart of one byte on a warm connection: the per-part cost
// beyond moving the bytes.
void BM_PartRequestOverhead(benchmark::State& state) {
  Env& e = env();
  asr::oss::BucketOptions o;
  o.ca_file = e.store.ca_file();
  asr::oss::Bucket bucket(std::make_shared<FixedCredentials>(), "https://" + e.store.endpoint(), e.store.bucket(), o);
  std::string id = bucket.init_multipart_upload("asr/overhead.m4a");
  int n = 0;
  for (auto _ : state) bucket.upload_part("asr/overhead.m4a", id, n++ % 10000 + 1, "x");
  bucket.abort_multipart_upload("asr/overhead.m4a", id);
}
BENCHMARK(BM_PartRequestOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
