/*
 * Chooses which FFmpeg tools to start by testing for files below the backend folder, and shortens
 * FFmpeg's error output. The get_ functions look at the disk on each call, while ffmpeg_exe and
 * ffprobe_exe keep their first answer in a static, so the two can disagree once the folder
 * changes.
 */
#include "runtime/ffmpeg_utils.h"

#include <sys/stat.h>

#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace qvn::runtime {

namespace {

std::string portable_or_bare(const char* name) {
  std::filesystem::path exe = ffmpeg_bin_dir() / name;
  struct stat st;
  // Existence only: a folder or a non-executable file still counts.
  if (::stat(exe.c_str(), &st) == 0) return exe.string();
  return name;
}

}  // namespace

const std::filesystem::path& backend_dir() {
  static const std::filesystem::path dir = paths::executable_dir();
  return dir;
}

std::filesystem::path ffmpeg_bin_dir() { return backend_dir() / "ffmpeg" / "bin"; }

std::string get_ffmpeg_exe() { return portable_or_bare("ffmpeg"); }
std::string get_ffprobe_exe() { return portable_or_bare("ffprobe"); }

const std::string& ffmpeg_exe() {
  static const std::string exe = get_ffmpeg_exe();
  return exe;
}

const std::string& ffprobe_exe() {
  static const std::string exe = get_ffprobe_exe();
  return exe;
}

std::string error_tail(std::string_view error_output, std::size_t max_lines) {
  std::vector<std::string> lines = text::splitlines(text::strip(text::decode_lossy(error_output)));
  // With 10 lines and max_lines 3, first is 7. The comparison keeps the unsigned subtraction from
  // wrapping when there are fewer lines.
  std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // The separator goes before each line but the first, so the tail has no closing LF.
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  return tail;
}

}  // namespace qvn::runtime
