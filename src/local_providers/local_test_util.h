// Shared pieces of the local-provider workflow tests: envelopes pointed at
// a loopback fake, and the fake's clone-speech and transcription answers.
#pragma once

#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "local_providers/config.h"
#include "local_providers/errors.h"
#include "testing/fake_http.h"
#include "testing/fake_local_service.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace qvn::local_providers::test {

inline constexpr const char* kApiKey = "sk-local-KEY-41";
inline constexpr const char* kTtsPath = "/v1/tts/generate";
inline constexpr const char* kAsrPath = "/v1/audio/transcriptions";

// The envelope text of a stage against the fake; extra members of the
// provider object go after the others (", " separated, already JSON).
inline std::string envelope(const testing::FakeHttpServer& fake, const std::string& stage,
                            const std::string& extra = "") {
  const std::string protocol = stage == "tts" ? "qvn_tts_v1" : "openai";
  return fmt::format(
      R"({{"schema_version": 1, "stage": "{}", "provider": {{"protocol": "{}", "base_url": "{}", "model": "m-1", )"
      R"("api_key": "{}"{}{}}}}})",
      stage, protocol, fake.url("/v1"), kApiKey, extra.empty() ? "" : ", ", extra);
}

inline LocalProviderConfig config_for(const testing::FakeHttpServer& fake, const std::string& stage,
                                      const std::string& extra = "") {
  std::istringstream in(envelope(fake, stage, extra));
  return read_local_provider_config(in, stage);
}

// A real WAV file's bytes, as a clone-speech service answers.
inline const std::string& wav_bytes() {
  static const std::string bytes = testing::read_file(testing::wav_tone());
  return bytes;
}

inline testing::Reply wav_reply(double latency = 0) {
  testing::Reply r;
  r.headers = {{"Content-Type", "audio/wav"}};
  r.body = wav_bytes();
  r.delay_before_head = latency;
  return r;
}

// The code and message of the LocalProviderError fn throws.
inline std::string failure_of(const std::function<void()>& fn) {
  const LocalProviderError e = testing::local_failure_of(fn);
  return e.code() + " " + e.message();
}

// The text fields of a multipart request by name (the file part's data too).
inline std::map<std::string, testing::MultipartPart> parts_by_name(const testing::RecordedRequest& r) {
  std::map<std::string, testing::MultipartPart> out;
  for (const auto& part : r.multipart()) out[part.name] = part;
  return out;
}

inline std::vector<std::string> part_names(const testing::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& part : r.multipart()) out.push_back(part.name);
  return out;
}

}  // namespace qvn::local_providers::test
