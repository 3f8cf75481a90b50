#include "runtime/ffmpeg_utils.h"

#include <sys/stat.h>

#include "base/paths.h"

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

}  // namespace qvn::runtime
