// Every cue's speech as one prepared PCM file (32-bit float WAV, stereo,
// 44.1 kHz): decoded, trimmed of silence, faded, scaled and soft-limited.
// Its frame count is the cue's authoritative length. Prepared files can be
// kept in a cache folder keyed by the source file's identity and the speech
// volume, so moving a cue on the timeline reuses the work.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "render/ffmpeg_runner.h"
#include "render/sound_file.h"

namespace qvn::advanced {

// The cache folder when prepared_cache names one that exists or could be
// made; nullopt for no value, an empty one, or a folder that cannot be made
// (after the log line "[Timeline] 无法准备预处理缓存目录，本次不复用: " +
// the reason). Returned as given, not made absolute.
std::optional<std::string> _ensure_prepared_cache(const std::optional<std::string>& prepared_cache);

// The key text of an entry: the source's absolute (lexically normalised)
// path with its case kept, its modification time in nanoseconds, its size,
// the volume with 4 decimals and "44100", joined by NUL. Throws
// paths::OsError when the source cannot be queried.
std::string prepared_audio_cache_key(const std::string& source_path, double tts_volume);

// cache_dir joined with the SHA-256 hex of that key + ".wav". Looks at
// nothing but the source's status.
std::string _prepared_audio_cache_path(const std::string& cache_dir, const std::string& source_path,
                                       double tts_volume);
// The same from the source's status, already at hand.
std::string _prepared_audio_cache_path(const std::string& cache_dir, const std::string& source_path,
                                       const struct stat& source_status, double tts_volume);

// The frame count of a cache entry from its header. Throws
// std::runtime_error "cached cue has the wrong sample rate" (not 44100),
// "cached cue is empty", "cached cue is truncated" (its header declares more
// than the file holds), or render::SoundFileError for an unreadable file.
std::int64_t _read_prepared_sample_count(const std::string& path);

// The soft limit of prepared speech: when the peak magnitude exceeds 0.99,
// magnitudes above 0.9 are mapped linearly onto 0.9..0.99 (in single
// precision); otherwise nothing changes.
void soft_limit(render::SampleBuffer& y);

// Decodes the first audio stream of input_path (any format FFmpeg reads),
// polishes it at tts_volume, soft-limits it and writes output_path (as
// "<output>.partial.wav", renamed when complete). Returns the frames
// written. Errors: the runner's "TTS 音频解码失败 (exit ...", "TTS 音频采样率
// 异常: " + rate, sound-file and file-system errors; the decoder's
// "<output>.decoded.wav" never survives.
std::int64_t _prepare_tts_audio_pcm(const std::string& input_path, const std::string& output_path,
                                    double tts_volume);

// Writes prepared_path sped up by factor (FFmpeg atempo, 6 decimals) to
// output_path through "<output>.tempo.wav" and returns the frames measured
// in FFmpeg's output (at least 1; none throws "微提速后的音频为空"). The
// temporary never survives; prepared_path is only read.
std::int64_t _apply_micro_speedup(const std::string& prepared_path, double factor, const std::string& output_path);

}  // namespace qvn::advanced
