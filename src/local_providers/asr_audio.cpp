// The audio a local transcription service receives.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "asr/recognition_audio.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "local_providers/workflows.h"
#include "runtime/ffmpeg_utils.h"
#include "runtime/file_transfer.h"
#include "vocal/separate_vocals.h"

namespace qvn::local_providers {

namespace fs = std::filesystem;

namespace {

// An entry smaller than this counts as absent and is extracted again.
constexpr std::uintmax_t MIN_CACHE_ENTRY_BYTES = 10240;

// Written in lower case to match the lowered extension they are compared with. A file with another
// extension is used as it is, without extraction.
const std::set<std::string> VIDEO_EXTENSIONS = {".mp4", ".mov", ".avi", ".flv", ".mkv", ".webm"};

[[noreturn]] void input_invalid(std::string_view message) {
  throw LocalProviderError(LOCAL_INPUT_INVALID, message);
}

// Uses the error_code forms, so a missing path, a folder and a failed size query all give nullopt
// instead of an exception.
std::optional<std::uintmax_t> regular_size(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

bool usable_entry(const fs::path& entry) {
  const std::optional<std::uintmax_t> size = regular_size(entry);
  return size && *size >= MIN_CACHE_ENTRY_BYTES;
}

// An empty output folder counts as none given; otherwise the cache would land in ".cache" under
// the current directory.
fs::path cache_folder(const std::optional<std::string>& output_dir) {
  if (output_dir && !output_dir->empty()) return fs::path(*output_dir) / ".cache";
  return fs::path(files::system_temp_dir()) / "Quorvane" / "asr_cache";
}

// The entry is made under a temporary name and renamed into place while the
// lock beside it is held, so neither a failed run nor two at once leave a
// partial entry that a later run would take as finished.
void extract_entry(const std::string& source, const fs::path& entry, const AsrAudioSeams& seams) {
  // A finished entry is taken without the lock, so repeated runs on the same video do not wait for
  // each other.
  if (usable_entry(entry)) return;
  runtime::FileLock lock(entry.string() + ".lock", seams.lock_timeout,
                         seams.clock ? *seams.clock : system_clock());
  // Checked again because another run may have finished the same entry while this one waited for
  // the lock.
  if (usable_entry(entry)) return;
  outfile::PendingOutput out(entry);
  const std::string ffmpeg = seams.ffmpeg_exe.empty() ? runtime::get_ffmpeg_exe() : seams.ffmpeg_exe;
  proc::Options options;
  options.output = proc::Output::Separate;
  // No container format is named, so FFmpeg chooses it from the extension of the temporary file.
  // -vn leaves the picture out.
  const proc::Result r = proc::run({ffmpeg, "-y", "-i", paths::media_arg(source), "-vn", "-c:a", "aac", "-b:a",
                                    "128k", paths::media_arg(out.temp_path().string())},
                                   options);
  // Thrown before commit(), so the entry's final name is never given to output from a failed or
  // timed-out run.
  if (r.status != 0 || r.timed_out) input_invalid("无法从视频中提取音频。");
  out.commit();
}

// Gives null for a missing key. The result must be an object, which the caller checks before the
// first use.
json::Json optional_text(const json::Json& result, const char* key) {
  auto it = result.find(key);
  return it == result.end() ? json::Json(nullptr) : *it;
}

}  // namespace

// The name is derived from the resolved path, the size and the modification time in nanoseconds,
// so a changed source gets a new entry instead of the old audio. stat and realpath both follow
// links, so a link and its target share one entry. A time of 1 s and 5 ns enters the key as
// 1000000005.
std::string local_asr_cache_name(const std::string& video_path) {
  struct stat st {};
  if (::stat(video_path.c_str(), &st) != 0) throw paths::OsError(errno, video_path);
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const std::string key_text =
      paths::realpath(video_path) + "|" + std::to_string(st.st_size) + "|" + std::to_string(mtime_ns);
  return "local_asr_" + crypto::sha256_hex(key_text).substr(0, 24) + ".m4a";
}

// Passes the input through up to three stages: audio is extracted from a video, vocals are
// separated on request, and the file that remains is checked. `audio` names the current file
// throughout, so each stage works on the result of the one before.
std::pair<std::string, json::Json> prepare_local_asr_audio(const std::string& input_path,
                                                           const std::optional<std::string>& output_dir,
                                                           bool vocal_separation, bool vocal_sep_gpu,
                                                           const AsrAudioSeams& seams) {
  // An empty input stays empty here, so the next check refuses it as a missing file.
  const std::string source = input_path.empty() ? std::string() : paths::pure_path(input_path);
  std::error_code ec;
  if (source.empty() || !fs::is_regular_file(source, ec)) input_invalid("待识别的媒体文件不存在。");

  const fs::path cache_dir = cache_folder(output_dir);
  // Must come before extraction, which creates its lock inside this folder.
  fs::create_directories(cache_dir);

  std::string audio = source;
  if (VIDEO_EXTENSIONS.count(paths::lower_extension(source)) != 0) {
    const fs::path entry = cache_dir / local_asr_cache_name(source);
    extract_entry(source, entry, seams);
    audio = entry.string();
  }

  // The keys exist with null values even without separation. original_audio_path is recorded
  // before the vocals can replace `audio`, so it keeps naming the unseparated sound.
  json::Json metadata = json::Json::object();
  metadata["bgm_path"] = nullptr;
  metadata["vocals_path"] = nullptr;
  metadata["original_audio_path"] = audio;

  if (vocal_separation) {
    try {
      const json::Json result = seams.separate
                                    ? seams.separate(audio, cache_dir.string(), vocal_sep_gpu)
                                    : vocal::separate_vocals(audio, cache_dir.string(), std::nullopt, vocal_sep_gpu);
      const json::Json vocals = result.is_object() ? optional_text(result, "vocals") : json::Json(nullptr);
      // The order matters: get_ref needs a string, so the type is tested first, and a path counts
      // just when a regular file is there.
      if (!vocals.is_string() || vocals.get_ref<const std::string&>().empty() ||
          !fs::is_regular_file(vocals.get_ref<const std::string&>(), ec)) {
        // Caught by the general handler below, so the caller sees the same input error as for any
        // other failed separation.
        throw std::runtime_error("vocal separation did not produce a vocals file");
      }
      metadata["bgm_path"] = optional_text(result, "instrumental");
      metadata["vocals_path"] = vocals;
      audio = vocals.get<std::string>();
    } catch (const LocalProviderError&) {
      // An error that already has the provider's type goes on unchanged, keeping its own code and
      // message.
      throw;
    } catch (const std::exception&) {
      // The original exception is nested inside the new one, so its cause can still be read.
      std::throw_with_nested(LocalProviderError(LOCAL_INPUT_INVALID, "本机人声分离失败。"));
    }
  }

  // Applies to whichever file was chosen: the source itself, the cache entry or the vocals. An
  // empty file is refused here, before it can be returned for recognition.
  const std::optional<std::uintmax_t> size = regular_size(audio);
  if (!size || *size == 0) input_invalid("待识别的音频文件为空或无效。");
  return {audio, metadata};
}

}  // namespace qvn::local_providers
