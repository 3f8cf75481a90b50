// The audio a recognition engine receives: a video's audio track extracted
// once into a cache keyed by the file's identity, and a compact AAC copy of
// a WAV input cached by its content. The input itself is only ever read.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace qvn::asr {

inline constexpr std::uintmax_t MIN_VALID_SIZE = 10240;  // a finished extraction is at least this long

inline constexpr const char* ASR_AUDIO_PREPARE_FAILED_MESSAGE =
    "ASR_AUDIO_PREPARE_FAILED: 识别音频转换失败，原始音轨未修改";
inline constexpr const char* NO_AUDIO_TRACK_MESSAGE =
    "视频文件没有音频轨道，无法进行语音识别。请确认所选视频包含音频轨道后重试。";

struct AudioSeams {
  Clock* clock = nullptr;     // the lock's polling; null: the system clock
  double lock_timeout = 60;   // seconds
};

// A WAV input's recognition copy, cache_dir/"asr-aac128-v1-<sha256>.m4a",
// converted once per content under its own file lock and checked against
// its sidecar on reuse; any other input comes back unchanged.
std::string prepare_asr_audio(const std::string& path, const std::string& cache_dir, const std::string& ffmpeg_exe,
                              const AudioSeams& seams = {});

// The file name (without folder) of a video's extracted audio: the MD5 of
// "<absolute path>|<size>|<mtime in ns>" + ".m4a". Throws the system's
// error when the video cannot be queried.
std::string extraction_cache_name(const std::string& video_path);

// The video's audio as 128 kb/s AAC in cache_dir, reused when an earlier
// run left a finished file. Written under a temporary name and renamed into
// place, inside a file lock, so a killed or failed run (or two at once)
// never leaves a partial file under the cache name.
std::string extract_recognition_audio(const std::string& video_path, const std::string& cache_dir,
                                      const std::string& ffmpeg_exe, const AudioSeams& seams = {});

}  // namespace qvn::asr
