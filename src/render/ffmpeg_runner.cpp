/*
 * Runs FFmpeg for the render steps and adapts the command to executables that cannot read option
 * values from files. _run_ffmpeg_command builds the argument list and, only when it holds such an
 * option, asks ffmpeg_reads_option_files, which remembers the answer of one small probe run per
 * executable. If the answer is no, the options are rewritten before the run. A failed run becomes
 * an exception, and a successful one returns decoded text with LF line ends.
 */
#include "render/ffmpeg_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>

#include "base/files.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "render/render_profiles.h"
#include "runtime/ffmpeg_utils.h"

namespace qvn::render {

namespace fs = std::filesystem;

namespace {

// Python's universal newlines: CR LF and lone CR become LF.
std::string universal_newlines(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skipping the LF of a pair keeps CR LF from becoming two line ends.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The probe's graph lives in a scratch folder of its own: one that a killed
// run left behind is removed by the next probe.
bool probe_option_files(const std::string& ffmpeg) {
  // An optional lets the constructor's failure be caught here while the folder lives on until the
  // probe has finished.
  std::optional<outfile::ScratchFolder> dir;
  try {
    dir.emplace(files::system_temp_dir(), "ffopt");
  } catch (const std::exception&) {
    return false;
  }
  const fs::path script = *dir / "graph.txt";
  int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string_view graph = "anullsrc=r=8000:cl=mono,atrim=end_sample=1[probe]";
  // A partial write counts as a failure, since a cut-off graph would make a capable FFmpeg look
  // incapable.
  bool written = fd >= 0 && ::write(fd, graph.data(), graph.size()) == static_cast<ssize_t>(graph.size());
  if (fd >= 0) ::close(fd);
  if (!written) return false;
  proc::Options options;
  options.output = proc::Output::Discard;
  // The caller holds its lock during the probe, so this also limits how long other threads wait.
  options.timeout = std::chrono::seconds(30);
  try {
    return proc::run({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-/filter_complex",
                      paths::media_arg(script.string()), "-map", "[probe]", "-f", "null", "-"},
                     options)
        .ok();
  } catch (const proc::SpawnError&) {
    // The real run reports the missing program itself.
    return false;
  }
}

// The value an option file holds, for an FFmpeg that takes it only inline.
// One argument is at most MAX_ARG_STRLEN (32 pages) long.
std::string inline_option_value(const std::string& file, const std::string& cwd) {
  fs::path path(file);
  // FFmpeg would resolve a relative name against its own working folder, so the same is done here.
  if (path.is_relative() && !cwd.empty()) path = fs::path(cwd) / path;
  // Cleared so that an old error is not reported; if opening sets none, ENOENT stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw paths::OsError(errno ? errno : ENOENT, file);
  std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw paths::OsError(EIO, file);
  // 32 * 4096 is 131072 bytes including the closing NUL, so 131071 is the longest value that fits.
  if (value.size() >= 32 * 4096) {
    throw std::runtime_error("FFmpeg option value in " + file + " is too long to pass inline (" +
                             std::to_string(value.size()) + " bytes)");
  }
  return value;
}

}  // namespace

bool ffmpeg_reads_option_files(const std::string& ffmpeg) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  // Held during the probe too, so threads asking at the same time start it only once. A negative
  // answer is kept as well, whatever its cause.
  std::lock_guard lock(mutex);
  auto it = known.find(ffmpeg);
  if (it == known.end()) it = known.emplace(ffmpeg, probe_option_files(ffmpeg)).first;
  return it->second;
}

proc::Result _run_ffmpeg_command(const std::vector<std::string>& arguments, std::string_view label,
                                 const std::string& cwd, const std::string& ffmpeg) {
  std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-nostdin", "-y"};
  for (std::string& a : _arguments_with_filter_thread_cap(arguments)) argv.push_back(std::move(a));
  bool rewrite = false;
  for (const std::string& a : arguments) rewrite = rewrite || a == "-/filter_complex" || a == "-/force_key_frames";
  if (rewrite && !ffmpeg_reads_option_files(ffmpeg)) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (argv[i] == "-/filter_complex") {
        // This option also takes a file name, so the next argument stays as it is.
        argv[i] = "-filter_complex_script";
      } else if (argv[i] == "-/force_key_frames" && i + 1 < argv.size()) {
        argv[i] = "-force_key_frames";
        argv[i + 1] = inline_option_value(argv[i + 1], cwd);
      }
    }
  }
  proc::Options options;
  options.cwd = cwd;
  // Standard error is kept apart so that the failure message quotes nothing from standard output.
  options.output = proc::Output::Separate;
  proc::Result r = proc::run(argv, options);
  if (r.status != 0) {
    throw FfmpegCommandError(
        std::string(label) + "失败 (exit " + std::to_string(r.status) + "):\n" + error_tail(r.error, 12), r.status);
  }
  r.output = universal_newlines(text::decode_lossy(r.output));
  r.error = universal_newlines(text::decode_lossy(r.error));
  return r;
}

}  // namespace qvn::render
