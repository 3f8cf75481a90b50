// The surroundings of the engine-client tests: the fake vendor cloud with
// its object store, a private session and clocks that never really wait.
#pragma once

#include "asr/engine_seams.h"
#include "base/clock.h"
#include "runtime/cloud_manager.h"
#include "testing/fake_recognition.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::asr::test {

struct EngineFixture {
  testing::FakeRecognitionCloud fake{"T"};
  testing::TempDir dir;
  FakeClock clock;  // records every wait
  FakeClock upload_clock;
  testing::ScopedEnv env;
  runtime::CloudManager session{"http://127.0.0.1:9"};
  EngineSeams seams;

  EngineFixture() {
    for (const auto& [name, value] : fake.environment(dir / "home")) env.set(name, value);
    env.set("DEEPGRAM_PROXY_URL", std::nullopt);
    session.set_token("T");
    seams.cloud = &session;
    seams.clock = &clock;
    seams.random = [] { return 0.5; };
    seams.upload.clock = &upload_clock;
    seams.upload.cache_root = dir / "upload-cache";
    seams.upload.ca_file = fake.store.ca_file();
  }
  std::string audio(const std::string& name, std::size_t bytes = 4000) {
    return dir.write(name, std::string(bytes, 'a')).string();
  }
};

}  // namespace qvn::asr::test
