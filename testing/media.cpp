/*
 * Makes media files by running command-line tools and keeps them in a directory under the build
 * tree; it also compares pictures and writes scripts that pose as tools. Each fixture function
 * hands a fixed command to cached_media and holds the path in a static, so later calls in the same
 * process skip even the file check, while other processes find the file on disk. Output goes to a
 * temporary name first and is renamed when finished, so a reader meets a whole file or none.
 */
#include "testing/media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/process.h"

namespace qvn::testing {

namespace fs = std::filesystem;

namespace {

fs::path cache_dir() {
  fs::path dir = fs::path(QVN_BINARY_DIR) / "test-media";
  fs::create_directories(dir);
  return dir;
}

}  // namespace

fs::path cached_media(const std::string& name, const std::vector<std::string>& argv) {
  fs::path target = cache_dir() / name;
  // The name is the whole cache key: an existing file is returned even if argv has changed since
  // it was made.
  if (fs::exists(target)) return target;
  // Unique per process: parallel test processes may race to make the same file.
  fs::path tmp = cache_dir() / (".tmp-" + std::to_string(::getpid()) + "-" + name);
  std::vector<std::string> args;
  // Only an argument that equals "{out}" exactly is replaced; one that merely contains it is
  // passed on unchanged.
  for (const auto& a : argv) args.push_back(a == "{out}" ? tmp.string() : a);
  auto r = proc::run(args);
  // The file is checked as well as the status, because a tool can report success without having
  // written anything.
  if (!r.ok() || !fs::exists(tmp)) {
    fs::remove(tmp);
    throw std::runtime_error("cannot make test media " + name + ": " + r.output);
  }
  // Both paths are in one directory, so the rename is atomic. A process that loses the race just
  // replaces the file with its own copy.
  fs::rename(tmp, target);
  return target;
}

const fs::path& video_with_audio() {
  // If cached_media throws, the static stays uninitialized and the next call tries again.
  static const fs::path p = cached_media(
      "av.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2", "-c:v", "libx264", "-pix_fmt",
                 "yuv420p", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "-f", "mp4", "{out}"});
  return p;
}

const fs::path& video_without_audio() {
  static const fs::path p = cached_media(
      "v.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset",
                "ultrafast", "-an", "-f", "mp4", "{out}"});
  return p;
}

const fs::path& black_video_with_pcm_audio() {
  static const fs::path p = cached_media(
      "black_pcm.mov", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=black:size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-shortest", "-f", "mov", "{out}"});
  return p;
}

const fs::path& wav_tone() {
  static const fs::path p = cached_media(
      "tone.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "1", "-c:a", "pcm_s16le", "-f", "wav",
                   "{out}"});
  return p;
}

const fs::path& speech_wav() {
  static const fs::path p =
      cached_media("speech.wav", {"espeak-ng", "-w", "{out}", "Hello, this is a short test of the dubbing backend."});
  return p;
}

// The packets are copied to the md5 muxer without decoding, so the sum covers the encoded bytes
// rather than the pixels.
std::string video_packets_md5(const fs::path& media) {
  return proc::run({"ffmpeg", "-nostdin", "-v", "error", "-i", media.string(), "-map", "0:v:0", "-c", "copy", "-f",
                    "md5", "-"})
      .output;
}

// Takes one frame from each file as raw gray, one byte per pixel in row order, so a byte offset
// maps directly to a row.
double lower_third_difference(const fs::path& a, const fs::path& b, double t) {
  auto gray = [t](const fs::path& media) {
    proc::Options options;
    options.output = proc::Output::Separate;
    return proc::run({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(t), "-i", media.string(),
                      "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                     options)
        .output;
  };
  std::string x = gray(a), y = gray(b);
  std::size_t n = std::min(x.size(), y.size());
  // Two empty results have equal sizes, so they need the separate test; otherwise the mean would
  // divide by zero.
  if (n == 0 || x.size() != y.size()) throw std::runtime_error("frames at the same time differ in size");
  // For a 320x240 frame n is 76800 and from is 51200, the start of row 160.
  std::size_t from = n * 2 / 3;
  double sum = 0;
  for (std::size_t i = from; i < n; ++i) {
    // Without the cast a signed char would read 200 as -56 and make its distance to 100 come out
    // as 156.
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(x[i])) - static_cast<unsigned char>(y[i]));
  }
  return sum / static_cast<double>(n - from);
}

fs::path write_stand_in(const fs::path& dir, const std::string& name, const std::string& script_body) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  // Written beside and renamed over, so a rewrite never leaves the program
  // open for writing (or half-written) when something runs it.
  fs::path tmp = dir / ("." + name + ".tmp-" + std::to_string(::getpid()));
  {
    // The inner scope flushes and closes the stream before the script is made executable and moved
    // into place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << script_body << "\n";
  }
  ::chmod(tmp.c_str(), 0755);
  fs::rename(tmp, p);
  return p;
}

}  // namespace qvn::testing
