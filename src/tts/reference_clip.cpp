/*
 * Cuts, lengthens and trims short voice clips by running FFmpeg and then judging the result by its
 * file size. Cutting writes straight to the output path. Lengthening and trimming write to a
 * pending temporary and commit it only after the size check, so a failed run leaves the old clip
 * in place. Standard exceptions end in a printed line and false, so callers need only look at the
 * bool.
 */
#include "tts/reference_clip.h"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/console.h"
#include "base/numbers.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/json.h"
#include "base/sound_file.h"
#include "tts/module.h"

namespace qvn::tts {

namespace fs = std::filesystem;

namespace {

void run_ffmpeg(std::vector<std::string> argv) {
  proc::Options options;
  options.output = proc::Output::Discard;
  proc::run_checked(argv, options);
}

// 1000 bytes of this format hold about 0.02 s of sound, so a bare header or a sliver of audio
// fails. The error codes turn a missing file into false instead of an exception.
bool over_1000_bytes(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size > 1000;
}

}  // namespace

bool extract_reference_audio(const std::string& video_path, const json::Json& start, const json::Json& duration,
                             const std::string& output_path) {
  try {
    const double length = json::py_float(duration);
    if (length <= 0) return false;
    // "-ss" and "-t" stand before "-i", so they seek in and limit the input.
    run_ffmpeg({ffmpeg_exe(), "-y", "-ss", json::py_str(start), "-t", num::repr(length), "-i",
                paths::media_arg(video_path), "-vn", "-acodec", "pcm_s16le", "-ar", "24000", "-ac", "1",
                paths::media_arg(output_path)});
    return over_1000_bytes(output_path);
  } catch (const std::exception& e) {
    console::print_line(std::string("[ExtractRef] Error: ") + e.what());
    return false;
  }
}

bool ensure_reference_min_duration(const std::string& audio_path, const json::Json& min_duration) {
  try {
    const double required = json::py_float(min_duration);
    const double length = sound::duration_seconds(audio_path);
    // Repeating a clip without frames could never reach the required length.
    if (length <= 0) return false;
    if (length + 0.01 >= required) return true;
    // Written beside the clip and moved over it; removed on every other way out.
    outfile::PendingOutput repeated(audio_path);
    // "-stream_loop -1" repeats the input without end; only the "-t" among the output options
    // makes FFmpeg stop.
    run_ffmpeg({ffmpeg_exe(), "-y", "-stream_loop", "-1", "-i", paths::media_arg(audio_path), "-t",
                num::repr(required), "-acodec", "pcm_s16le", "-ar", "24000", "-ac", "1",
                paths::media_arg(repeated.temp_path().string())});
    if (!over_1000_bytes(repeated.temp_path().string())) return false;
    repeated.commit();
    return true;
  } catch (const std::exception& e) {
    console::print_line(std::string("[ExtractRef] Error extending reference inside cue boundary: ") + e.what());
    return false;
  }
}

bool trim_silence(const std::string& audio_path, const std::optional<std::string>& output_path) {
  // Each silenceremove trims only the start, so the clip is reversed to bring its end to the
  // front, trimmed again and turned back. Pauses inside the speech stay.
  static constexpr const char* kFilter =
      "silenceremove=start_periods=1:start_duration=0.1:start_threshold=-50dB,areverse,"
      "silenceremove=start_periods=1:start_duration=0.1:start_threshold=-50dB,areverse";
  try {
    outfile::PendingOutput trimmed(output_path.value_or(audio_path));
    run_ffmpeg({ffmpeg_exe(), "-y", "-i", paths::media_arg(audio_path), "-af", kFilter,
                paths::media_arg(trimmed.temp_path().string())});
    if (!over_1000_bytes(trimmed.temp_path().string())) return false;
    trimmed.commit();
    return true;
  } catch (const std::exception& e) {
    console::print_line(std::string("[Trim] Error trimming silence: ") + e.what());
    return false;
  }
}

}  // namespace qvn::tts
