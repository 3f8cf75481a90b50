/*
 * Produces the audio files sent to recognition and keeps them in a cache folder. One path extracts
 * the sound of a video under a name made from its path, size and modification time; the other
 * makes an AAC copy of a WAV under a name made from its content. Both take a lock file per entry,
 * look for a finished result, convert into a pending output and commit it only after checking it.
 * The WAV copy also gets a JSON sidecar with its size and digest, which decides whether it can be
 * reused.
 */
#include "asr/recognition_audio.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/console.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "runtime/ffmpeg_utils.h"
#include "runtime/file_transfer.h"
#include "runtime/transfer_progress.h"

namespace qvn::asr {

namespace fs = std::filesystem;

namespace {

Clock& clock_of(const AudioSeams& seams) { return seams.clock ? *seams.clock : system_clock(); }

// Size of a regular file, or nullopt when there is none.
std::optional<std::uintmax_t> regular_file_size(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::uintmax_t size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

// The sidecar describes this copy: same size, then same digest. Anything
// unreadable or malformed is simply a miss.
bool copy_matches_sidecar(const fs::path& copy, const fs::path& sidecar) {
  try {
    const json::Json meta = json::parse_file(sidecar.string());
    if (!meta.is_object()) return false;
    auto size = meta.find("size");
    auto digest = meta.find("sha256");
    if (size == meta.end() || digest == meta.end() || !size->is_number()) return false;
    std::optional<std::uintmax_t> actual = regular_file_size(copy);
    // The cheap size test comes first, so a truncated copy is rejected without hashing it.
    if (!actual || static_cast<double>(*actual) != size->get<double>()) return false;
    return digest->is_string() && runtime::sha256_file(copy) == digest->get<std::string>();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string prepare_asr_audio(const std::string& path, const std::string& cache_dir, const std::string& ffmpeg_exe,
                              const AudioSeams& seams) {
  // The extension alone decides, in any letter case; the content is not looked at. Other inputs
  // return before the cache folder is created or progress is reported.
  if (paths::lower_extension(path) != ".wav") return path;
  fs::create_directories(cache_dir);
  runtime::report("asr_prepare", "正在准备识别专用音频，原始音轨保持不变");

  // Naming the copy by content lets the same WAV under two names share one entry, and a changed
  // WAV gets a new one.
  const std::string digest = runtime::sha256_file(path);
  const fs::path copy = fs::path(cache_dir) / ("asr-aac128-v1-" + digest + ".m4a");
  const fs::path sidecar = copy.string() + ".json";

  runtime::FileLock lock(copy.string() + ".lock", seams.lock_timeout, clock_of(seams));
  // Checked only under the lock, because the copy and its sidecar are replaced in two steps and a
  // reader in between would see a pair that does not match.
  if (copy_matches_sidecar(copy, sidecar)) return copy.string();

  // Declared after the lock and therefore destroyed before it, so the pending output is dealt with
  // while the entry is still held.
  outfile::PendingOutput out(copy);
  proc::Options options;
  options.output = proc::Output::Discard;
  const proc::Result r = proc::run({ffmpeg_exe, "-nostdin", "-y", "-i", paths::media_arg(path), "-map", "0:a:0", "-vn",
                                    "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
                                    paths::media_arg(out.temp_path().string())},
                                   options);
  std::optional<std::uintmax_t> written = regular_file_size(out.temp_path());
  // Exit status 0 is not enough: a tool that reports success but writes nothing, or an empty file,
  // must not replace an existing copy.
  if (!r.ok() || !written || *written == 0) throw std::runtime_error(ASR_AUDIO_PREPARE_FAILED_MESSAGE);
  out.commit();

  json::Json meta = json::Json::object();
  // The sidecar is written after the commit and describes the copy, not the WAV. If the run stops
  // between the two, the sidecar is missing or describes the older copy, so the next run converts
  // again.
  meta["size"] = fs::file_size(copy);
  meta["sha256"] = runtime::sha256_file(copy);
  runtime::atomic_json(sidecar, meta);
  runtime::report("asr_prepare", "识别专用音频已准备好，原始音轨保持不变", 100.0, "completed");
  return copy.string();
}

std::string extraction_cache_name(const std::string& video_path) {
  struct stat st {};
  if (::stat(video_path.c_str(), &st) != 0) throw paths::OsError(errno, video_path);
  // Seconds and nanoseconds are joined into one integer: 1700000000 s and 5 ns give
  // 1700000000000000005. Two edits within the same second can thus still get different names.
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const std::string identity = paths::abspath(video_path) + "|" + std::to_string(st.st_size) + "|" +
                               std::to_string(mtime_ns);
  return crypto::hex(crypto::md5(identity)) + ".m4a";
}

std::string extract_recognition_audio(const std::string& video_path, const std::string& cache_dir,
                                      const std::string& ffmpeg_exe, const AudioSeams& seams) {
  const fs::path cached = fs::path(cache_dir) / extraction_cache_name(video_path);
  auto finished = [&cached] {
    std::optional<std::uintmax_t> size = regular_file_size(cached);
    return size && *size >= MIN_VALID_SIZE;
  };
  // This check can go without the lock because a file gets the cache name only through commit. A
  // hit prints nothing and starts no process.
  if (finished()) return cached.string();

  runtime::FileLock lock(cached.string() + ".lock", seams.lock_timeout, clock_of(seams));
  if (finished()) return cached.string();  // another run finished it meanwhile

  console::print_line("🎩 Extracting M4A audio for ASR...");
  console::flush();
  runtime::report("asr_prepare", "正在提取识别音频");

  outfile::PendingOutput out(cached);
  proc::Options options;
  // Standard error is kept apart because the failure branch below searches it and quotes its last
  // lines.
  options.output = proc::Output::Separate;
  const proc::Result r = proc::run({ffmpeg_exe, "-y", "-i", paths::media_arg(video_path), "-vn", "-c:a", "aac",
                                    "-b:a", "128k", paths::media_arg(out.temp_path().string())},
                                   options);
  if (r.status != 0) {
    const std::string error = text::decode_lossy(r.error);
    // Looked for before the general error, so that a video without sound gives a message the user
    // can act on instead of FFmpeg's output.
    if (error.find("does not contain any stream") != std::string::npos ||
        error.find("Output file #0 does not contain") != std::string::npos) {
      throw std::runtime_error(NO_AUDIO_TRACK_MESSAGE);
    }
    throw std::runtime_error("音频提取失败 (exit " + std::to_string(r.status) + "):\n" +
                             runtime::error_tail(r.error, 6));
  }
  std::optional<std::uintmax_t> written = regular_file_size(out.temp_path());
  // Applies the same limit as finished(). A smaller file, once committed, would be extracted again
  // on every call.
  if (!written || *written < MIN_VALID_SIZE) {
    throw std::runtime_error("Audio extraction produced an invalid file (size too small): " + cached.string());
  }
  out.commit();
  return cached.string();
}

}  // namespace qvn::asr
