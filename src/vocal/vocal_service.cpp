/*
 * Performs one separation as a command action and returns a result object. It picks the working
 * folder, turns a video into an audio file there, hands the audio to separate_vocals and copies
 * the answer into a fixed set of keys. An extracted track is reused when the same path comes
 * again. The helpers report trouble by throwing, and run_vocal_separation_action turns a
 * std::exception into a failure result with a trace on standard error.
 */
#include "vocal/vocal_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "base/console.h"
#include "base/crypto.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/failure_text.h"
#include "runtime/ffmpeg_utils.h"
#include "runtime/runtime_paths.h"
#include "vocal/separate_vocals.h"

namespace qvn::vocal {

using json::Json;

namespace {

// Lower case with the dot, because is_video lowers the extension before comparing: clip.MP4 is
// looked up as .mp4.
constexpr std::array<std::string_view, 5> kVideoExtensions = {".mp4", ".mkv", ".avi", ".mov", ".flv"};

bool is_video(const std::string& path) {
  const std::string ext = text::lower(paths::splitext(path).second);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end();
}

// The audio track of a video, kept in the working folder by the video's
// absolute path. The entry only appears once FFmpeg has finished it.
std::string extracted_audio(const std::string& input, const std::string& work_dir, const std::string& ffmpeg) {
  const std::string entry = paths::join(work_dir, crypto::md5_hex(paths::abspath(input)) + ".m4a");
  struct stat st {};
  // An empty file does not count as an entry and is extracted again.
  if (::stat(entry.c_str(), &st) == 0 && st.st_size > 0) return entry;

  // FFmpeg writes to a temporary path. Each throw below leaves before commit(), so a half-written
  // track never takes the entry's name.
  outfile::PendingOutput out(entry);
  proc::Options options;
  options.output = proc::Output::Separate;
  // -y overwrites without asking, -vn drops the picture, and the sound is encoded as AAC at 128
  // kbit/s.
  const proc::Result r = proc::run({ffmpeg, "-y", "-i", paths::media_arg(input), "-vn", "-c:a", "aac", "-b:a", "128k",
                                    paths::media_arg(out.temp_path().string())},
                                   options);
  if (r.status != 0) {
    // Either wording below means the video has no sound and gets its own message; other failures
    // show the exit status and the last lines FFmpeg wrote.
    const std::string error = text::decode_lossy(r.error);
    if (error.find("does not contain any stream") != std::string::npos ||
        error.find("Output file #0 does not contain") != std::string::npos) {
      throw std::runtime_error("视频文件没有音频轨道，无法进行人声分离。");
    }
    throw std::runtime_error(fmt::format("音频提取失败 (exit {}):\n{}", r.status, runtime::error_tail(r.error, 6)));
  }
  out.commit();
  return entry;
}

// The fallback stands in only for a missing key; a null that is present is returned as null.
Json member_or(const Json& result, const char* key, Json fallback) {
  auto it = result.find(key);
  return it == result.end() ? fallback : *it;
}

}  // namespace

json::Json run_vocal_separation_action(cli::ActionRun& run) {
  try {
    const cli::CliOptions& args = run.args;
    // Only "true" in some mix of case turns the GPU on; "1" and "yes" count as off.
    const bool use_gpu = text::lower(args.vocal_sep_gpu) == "true";
    const std::string output = args.output.value_or("");
    const std::string work_dir =
        output.empty() ? runtime::runtime_directory(".cache").string() : paths::join(output, ".cache");
    // Made before the input is checked, since both the extraction and the separation are given
    // this folder.
    paths::makedirs(work_dir, 0777);
    if (!args.input) throw std::runtime_error("no input file given");
    const std::string& input = *args.input;

    const std::string audio = is_video(input) ? extracted_audio(input, work_dir, run.startup.ffmpeg_exe) : input;
    const Json separated = separate_vocals(audio, work_dir, std::nullopt, use_gpu);

    Json result = Json::object();
    result["success"] = true;
    result["vocals"] = member_or(separated, "vocals", nullptr);
    result["instrumental"] = member_or(separated, "instrumental", nullptr);
    // For a video this is the extracted .m4a, not the path the caller gave.
    result["original_audio"] = audio;
    result["duration_sec"] = member_or(separated, "duration_sec", 0);
    result["device"] = member_or(separated, "device", "CPU");
    result["elapsed_sec"] = member_or(separated, "elapsed_sec", 0);
    return result;
  } catch (const std::exception& e) {
    console::print_line(cli::failure_trace(e), console::Stream::Err);
    console::flush(console::Stream::Err);
    Json result = Json::object();
    result["success"] = false;
    result["error"] = e.what();
    return result;
  }
}

}  // namespace qvn::vocal
