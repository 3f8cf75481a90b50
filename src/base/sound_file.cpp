/*
 * Opens a sound file through libsndfile just long enough to copy its header fields; the duration
 * is computed from those, so both functions fail alike.
 */
#include "base/sound_file.h"

#include <sndfile.h>

#include <stdexcept>

namespace qvn::sound {

Info info(const std::string& path) {
  // Zeroed because sf_open expects format to be 0 when reading.
  SF_INFO sf{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sf);
  if (file == nullptr) {
    throw std::runtime_error("Error opening '" + path + "': " + sf_strerror(nullptr));
  }
  sf_close(file);
  return Info{static_cast<std::int64_t>(sf.frames), sf.samplerate, sf.channels, sf.format};
}

double duration_seconds(const std::string& path) {
  Info i = info(path);
  if (i.samplerate <= 0) return 0.0;
  return static_cast<double>(i.frames) / static_cast<double>(i.samplerate);
}

}  // namespace qvn::sound
