// Shared pieces of the synthesis tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "base/sound_file.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/recording_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tts_proxy_fake.h"
#include "tts/clients.h"

namespace qvn::tts::test {

// 30 s of tone, 44.1 kHz stereo 16-bit WAV: the "source media" cues are cut from.
inline const std::filesystem::path& source_audio() {
  static const std::filesystem::path p = testing::cached_media(
      "tts-source-30s.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "sine=frequency=220:sample_rate=44100:duration=30", "-ac", "2", "-f", "wav", "{out}"});
  return p;
}

// The files in dir whose names start with prefix.
inline std::vector<std::string> files_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// The TTS proxy fake with a session synchronised from it, a clock that
// takes no time, a private folder and the console captured.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unconfigured proxy would otherwise fall back to a developer's environment.
    for (const char* key : {"INDEXTTS2_BASE_URL", "ELEVENLABS_BASE_URL", "VCLONE_BASE_URL"}) env.set(key, std::nullopt);
    cloud = fake.cloud("tok");
    seams = {cloud.get(), &clock, 5.0};
  }
  std::string file(const std::string& name, std::size_t size) const {
    return dir.write(name, std::string(size, 'w')).string();
  }
  testing::ScopedEnv env;
  testing::TtsProxyFake fake;
  std::unique_ptr<runtime::CloudManager> cloud;
  testing::RecordingClock clock;
  ClientSeams seams;
  testing::TempDir dir;
  testing::ConsoleCapture console;
};

}  // namespace qvn::tts::test
