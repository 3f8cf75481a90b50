// What libsndfile reads from a sound file's header.
#pragma once

#include <cstdint>
#include <string>

namespace qvn::sound {

struct Info {
  std::int64_t frames = 0;
  int samplerate = 0;
  int channels = 0;
  int format = 0;  // libsndfile's SF_FORMAT_* bits
};

// Throws std::runtime_error with libsndfile's reason when the file cannot be
// opened as a sound file.
Info info(const std::string& path);

// frames / samplerate, as soundfile's info reports a file's duration
// (0 when the header gives no sample rate).
double duration_seconds(const std::string& path);

}  // namespace qvn::sound
