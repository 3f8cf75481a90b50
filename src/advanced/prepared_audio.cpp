/*
 * Turns a speech file into a finished 44.1 kHz stereo float WAV and addresses such files in an
 * optional cache. Preparation decodes with FFmpeg into a temporary file, polishes and soft-limits
 * the samples in memory, writes a second temporary and renames it to the output name. A micro
 * speed-up takes a prepared file through the same pattern of temporary and rename. Cache names are
 * hashes of the source's path, status and volume, so a changed source gets a new name and its old
 * entry is no longer addressed.
 */
#include "advanced/prepared_audio.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "advanced/renderer_constants.h"
#include "base/console.h"
#include "base/crypto.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "render/cue_polish.h"

namespace qvn::advanced {

namespace fs = std::filesystem;

namespace {

// Removes path if it exists; errors are ignored.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Declared before the step that creates the file, so a partial file goes away when that step
// throws. After a successful rename the path no longer exists and the removal does nothing.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { remove_quietly(path); }
};

// A 32-bit float stereo WAV at 44.1 kHz, all at once.
void write_float_wav(const std::string& path, const render::SampleBuffer& y) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(_ADVANCED_SAMPLE_RATE);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // There is no handle after a failed open, so libsndfile's error is asked for with a null one.
  if (!file) throw render::SoundFileError("Error opening '" + path + "': " + sf_strerror(nullptr));
  const sf_count_t frames = static_cast<sf_count_t>(y.frames());
  // An empty buffer skips the write and still yields a WAV file with a header and no frames.
  const sf_count_t written = frames ? sf_writef_float(file, y.samples.data(), frames) : 0;
  // Taken before the close, because the handle cannot be asked afterwards.
  const std::string reason = sf_strerror(file);
  const int closed = sf_close(file);
  if (written != frames || closed != 0) {
    throw render::SoundFileError("Error writing '" + path + "': " + reason);
  }
}

}  // namespace

std::optional<std::string> _ensure_prepared_cache(const std::optional<std::string>& prepared_cache) {
  if (!prepared_cache || prepared_cache->empty()) return std::nullopt;
  try {
    // Only system errors turn the cache off; any other exception still reaches the caller.
    paths::makedirs(*prepared_cache, 0777);
  } catch (const std::system_error& e) {
    console::print_line_flushed(std::string("[Timeline] 无法准备预处理缓存目录，本次不复用: ") + e.what());
    return std::nullopt;
  }
  return prepared_cache;
}

namespace {

// Both path overloads build their key here, so the same status gives the same entry. A path cannot
// contain NUL, so the separator keeps neighbouring fields from running together.
std::string cache_key_from_status(const std::string& source_path, const struct stat& st, double tts_volume) {
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  std::string key = paths::abspath(source_path);
  key += '\0';
  key += std::to_string(mtime_ns);
  key += '\0';
  key += std::to_string(static_cast<std::int64_t>(st.st_size));
  key += '\0';
  // Volumes that agree to 4 decimals share an entry: 1.2 and 1.20001 both become "1.2000".
  key += num::fixed(tts_volume, 4);
  key += '\0';
  key += std::to_string(_ADVANCED_SAMPLE_RATE);
  return key;
}

}  // namespace

std::string prepared_audio_cache_key(const std::string& source_path, double tts_volume) {
  struct stat st{};
  if (::stat(source_path.c_str(), &st) != 0) throw paths::OsError(errno, source_path);
  return cache_key_from_status(source_path, st, tts_volume);
}

std::string _prepared_audio_cache_path(const std::string& cache_dir, const std::string& source_path,
                                       double tts_volume) {
  return paths::join(cache_dir, crypto::sha256_hex(prepared_audio_cache_key(source_path, tts_volume)) + ".wav");
}

// The status must belong to source_path: it is put into the key unchecked, and a status from
// another file would address the wrong entry.
std::string _prepared_audio_cache_path(const std::string& cache_dir, const std::string& source_path,
                                       const struct stat& source_status, double tts_volume) {
  return paths::join(cache_dir,
                     crypto::sha256_hex(cache_key_from_status(source_path, source_status, tts_volume)) + ".wav");
}

std::int64_t _read_prepared_sample_count(const std::string& path) {
  // Entries are files we wrote: their header says it all in one read. Any
  // other file gets libsndfile's verdict, except one cut short: libsndfile
  // counts only the frames left, and the cue would lose the rest of its
  // speech.
  if (const auto shape = render::read_plain_wav_shape(path)) {
    if (shape->sample_rate != _ADVANCED_SAMPLE_RATE) throw std::runtime_error("cached cue has the wrong sample rate");
    return shape->frames;
  }
  if (render::wav_declares_more_than_file(path)) throw std::runtime_error("cached cue is truncated");
  render::SoundReader reader(path);
  if (reader.sample_rate() != _ADVANCED_SAMPLE_RATE) throw std::runtime_error("cached cue has the wrong sample rate");
  if (reader.frames() <= 0) throw std::runtime_error("cached cue is empty");
  return reader.frames();
}

// With a peak of 1.5 the ratio is 0.09 / 0.6 = 0.15, so a sample of 1.2 becomes 0.9 + 0.3 x 0.15 =
// 0.945 and the peak itself becomes 0.99. Samples at or below 0.9 keep their value. The peak is
// taken over both channels, so they share one curve.
void soft_limit(render::SampleBuffer& y) {
  double peak = 0.0;
  for (float x : y.samples) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  if (!(peak > 0.99)) return;
  // The arithmetic stays in single precision, as on the array itself.
  const float ratio = static_cast<float>(0.09 / std::max(peak - 0.9, 0.000001));
  const float knee = 0.9f;
  for (float& x : y.samples) {
    const float a = std::fabs(x);
    if (a > knee) x = std::copysign(knee + (a - knee) * ratio, x);
  }
}

std::int64_t _prepare_tts_audio_pcm(const std::string& input_path, const std::string& output_path,
                                    double tts_volume) {
  // Named after the output, so two runs for the same output_path at the same time would share
  // their temporaries.
  RemoveOnExit decoded{output_path + ".decoded.wav"};
  render::_run_ffmpeg_command({"-i", paths::media_arg(paths::abspath(input_path)), "-map", "0:a:0", "-vn", "-ac", "2",
                               "-ar", "44100", "-c:a", "pcm_f32le", paths::media_arg(decoded.path)},
                              "TTS 音频解码");
  render::SampleBuffer y;
  {
    render::SoundReader reader(decoded.path);
    if (reader.sample_rate() != _ADVANCED_SAMPLE_RATE) {
      throw std::runtime_error("TTS 音频采样率异常: " + std::to_string(reader.sample_rate()));
    }
    // At least one channel and no negative frame count, so the buffer size and the indexing below
    // stay in range.
    const std::size_t channels = static_cast<std::size_t>(std::max(reader.channels(), 1));
    const std::size_t frames = static_cast<std::size_t>(std::max<std::int64_t>(reader.frames(), 0));
    std::vector<float> raw(frames * channels);
    reader.read_exact(raw.data(), frames);
    y.channels = 2;
    y.samples.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      y.samples[2 * f] = raw[f * channels];
      // A mono source is doubled onto both sides; with more than two channels only the first two
      // are kept.
      y.samples[2 * f + 1] = raw[f * channels + (channels > 1 ? 1 : 0)];
    }
  }
  // Polishing trims silence, so the length is taken from y afterwards and not from the decoded
  // file. The limiter comes after it because the volume is applied here and can lift the peak
  // above 0.99.
  y = render::_polish_tts_segment(y, static_cast<int>(_ADVANCED_SAMPLE_RATE), tts_volume);
  soft_limit(y);
  // Complete files only: a killed run never leaves a short file under the
  // name that a later run would take for finished speech. (A fixed name
  // beside it, not a unique temporary: the work folder is private, and
  // sweeping a folder of thousands of cues for every cue would be quadratic.)
  RemoveOnExit partial{output_path + ".partial.wav"};
  write_float_wav(partial.path, y);
  std::error_code ec;
  // Both names lie in one folder, so the rename replaces an earlier output in one step.
  fs::rename(partial.path, output_path, ec);
  if (ec) throw paths::OsError(ec.value(), partial.path, output_path);
  return static_cast<std::int64_t>(y.frames());
}

std::int64_t _apply_micro_speedup(const std::string& prepared_path, double factor, const std::string& output_path) {
  RemoveOnExit temp{output_path + ".tempo.wav"};
  render::_run_ffmpeg_command({"-i", paths::media_arg(paths::abspath(prepared_path)), "-filter:a",
                               "atempo=" + num::fixed(factor, 6), "-ac", "2", "-ar", "44100", "-c:a", "pcm_f32le",
                               paths::media_arg(temp.path)},
                              "TTS 音频微提速");
  std::int64_t frames = 0;
  {
    render::SoundReader reader(temp.path);
    // Measured rather than computed as length / factor, since atempo does not promise exactly that
    // many frames.
    frames = reader.frames();
  }
  // Checked before the rename, so an empty result leaves an earlier output_path as it was.
  if (frames <= 0) throw std::runtime_error("微提速后的音频为空");
  std::error_code ec;
  fs::rename(temp.path, output_path, ec);
  if (ec) throw paths::OsError(ec.value(), temp.path, output_path);
  return frames;
}

}  // namespace qvn::advanced
