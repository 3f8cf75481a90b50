/*
 * Turns a clip into one record of brightness, spread and colour per frame. The first next() starts
 * FFmpeg with the arguments from command() and sends its error output to an unnamed file; each
 * call then reads one thumbnail's bytes from the pipe and reduces them to averages. FFmpeg's exit
 * status is examined by the call after the last frame, so a caller must go on until nullopt to
 * learn that the decode ended well. An error or close() drops the running state and leaves the
 * stream finished for good.
 */
#include "interpolation/visual_metrics.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"
#include "render/ffmpeg_runner.h"
#include "render/render_profiles.h"

namespace qvn::interpolation {

namespace fs = std::filesystem;

json::Json FrameVisualMetrics::to_json() const {
  json::Json j = json::Json::object();
  j["index"] = index;
  j["mean_luma"] = mean_luma;
  j["luma_std"] = luma_std;
  j["chroma"] = chroma;
  return j;
}

FrameVisualMetrics _visual_metrics_from_rgb(std::string_view frame_rgb, std::int64_t frame_index, int side) {
  const std::int64_t frame_bytes = static_cast<std::int64_t>(side) * side * 3;
  if (static_cast<std::int64_t>(frame_rgb.size()) != frame_bytes) {
    throw std::runtime_error("RIFE 全帧视觉核验帧不完整: frame=" + std::to_string(frame_index) +
                             ", expected=" + std::to_string(frame_bytes) +
                             ", actual=" + std::to_string(frame_rgb.size()));
  }
  const std::int64_t pixels = static_cast<std::int64_t>(side) * side;
  double luma_sum = 0.0, luma_square_sum = 0.0, chroma_sum = 0.0;
  const auto* p = reinterpret_cast<const unsigned char*>(frame_rgb.data());
  for (std::int64_t i = 0; i < pixels; ++i, p += 3) {
    const int r = p[0], g = p[1], b = p[2];
    // The weights add up to 256, so a grey pixel keeps its value and white gives exactly 255. Pure
    // red gives 77 * 255 / 256 = 76.69921875.
    const double luma = (77 * r + 150 * g + 29 * b) / 256.0;
    luma_sum += luma;
    luma_square_sum += luma * luma;
    // The gap between the strongest and weakest channel is 0 for any grey and 255 for pure red, so
    // the mean measures colour whatever the brightness.
    chroma_sum += std::max({r, g, b}) - std::min({r, g, b});
  }
  FrameVisualMetrics m;
  m.index = frame_index;
  const double n = static_cast<double>(pixels);
  m.mean_luma = luma_sum / n;
  // Mean of squares minus square of the mean. For a half black, half white frame that is 32512.5 -
  // 16256.25 = 16256.25, a spread of 127.5. Rounding can push the difference for a flat frame just
  // below zero, where the square root would be NaN, hence the clamp.
  const double variance = std::max(0.0, luma_square_sum / n - m.mean_luma * m.mean_luma);
  m.luma_std = std::sqrt(variance);
  m.chroma = chroma_sum / n;
  return m;
}

// A pipe may hand over fewer bytes than asked for, so reads are repeated until the block is full.
// A result shorter than byte_count tells the caller that the stream ended, possibly in the middle
// of a frame.
std::string _read_exact_pipe(proc::StreamingChild& stream, std::size_t byte_count) {
  std::string buffer(byte_count, '\0');
  std::size_t have = 0;
  while (have < byte_count) {
    std::size_t got = stream.read_some(buffer.data() + have, byte_count - have);
    if (got == 0) break;
    have += got;
  }
  buffer.resize(have);
  return buffer;
}

namespace {

// An unnamed file in the system temporary folder that vanishes with its
// descriptor, close-on-exec so only the child it is handed to holds it.
int anonymous_temp_file() {
  const std::string dir = files::system_temp_dir();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Reached when O_TMPFILE fails, as on a file system without support for it. mkostemp writes the
  // chosen name into this buffer, which the unlink then uses; the open descriptor keeps the file
  // alive without a name.
  std::string name = dir + "/qvn-visual-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  ::unlink(name.c_str());
  return fd;
}

std::string read_whole(int fd) {
  std::string out;
  // A descriptor handed to a child shares its file offset, which the child's writes have moved to
  // the end, so reading has to start over from the beginning.
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// Owns the decoder and its error file for as long as frames are read. Destruction closes the pipe,
// ends and reaps the child, and closes the error file last. The error text must therefore be taken
// before this object goes away.
struct VisualMetricsStream::Running {
  int error_fd = -1;
  std::unique_ptr<proc::StreamingChild> child;
  ~Running() {
    if (child) {
      child->close_output();
      child->kill_and_wait();
    }
    if (error_fd >= 0) ::close(error_fd);
  }
  std::string error_tail() const { return render::error_tail(read_whole(error_fd), 8); }
};

// The side is raised to the minimum once, here, and the stored value serves both the scale filter
// and the frame size in next(). A request for 4 gives 8 x 8 thumbnails of 192 bytes on both ends.
VisualMetricsStream::VisualMetricsStream(std::string video_path, std::int64_t expected_frames, int side,
                                         std::string ffmpeg)
    : video_path_(std::move(video_path)),
      ffmpeg_(ffmpeg.empty() ? render::ffmpeg_exe() : std::move(ffmpeg)),
      expected_frames_(expected_frames),
      side_(std::max(MIN_THUMBNAIL_SIDE, side)) {}

// Defaulted here and not in the header because the unique_ptr needs the complete Running type to
// destroy it.
VisualMetricsStream::~VisualMetricsStream() = default;
VisualMetricsStream::VisualMetricsStream(VisualMetricsStream&&) noexcept = default;
VisualMetricsStream& VisualMetricsStream::operator=(VisualMetricsStream&&) noexcept = default;

// Raw video has no headers or frame marks, so the reader relies on each frame being exactly side *
// side * 3 bytes. Passthrough keeps FFmpeg from repeating or dropping frames to even out the rate,
// which would shift the indexes.
std::vector<std::string> VisualMetricsStream::command() const {
  std::vector<std::string> argv = {ffmpeg_, "-hide_banner", "-nostdin", "-v", "error"};
  for (std::string& a : render::_render_filter_thread_args()) argv.push_back(std::move(a));
  const std::string side = std::to_string(side_);
  for (std::string a : {std::string("-i"), paths::abspath(video_path_), std::string("-map"), std::string("0:v:0"),
                        std::string("-an"), std::string("-sn"), std::string("-dn"), std::string("-vf"),
                        "scale=" + side + ":" + side + ":flags=area,format=rgb24", std::string("-frames:v"),
                        std::to_string(expected_frames_), std::string("-fps_mode"), std::string("passthrough"),
                        std::string("-f"), std::string("rawvideo"), std::string("-pix_fmt"), std::string("rgb24"),
                        std::string("pipe:1")}) {
    argv.push_back(std::move(a));
  }
  return argv;
}

void VisualMetricsStream::close() {
  running_.reset();
  finished_ = true;
}

std::optional<FrameVisualMetrics> VisualMetricsStream::next() {
  if (finished_) return std::nullopt;
  try {
    if (!running_) {
      if (expected_frames_ <= 0) throw std::runtime_error("RIFE 全帧视觉核验缺少有效帧数");
      // Built in a local first: if the child cannot be started, the local's destructor closes the
      // error file and running_ stays empty.
      auto running = std::make_unique<Running>();
      running->error_fd = anonymous_temp_file();
      running->child = std::make_unique<proc::StreamingChild>(command(), running->error_fd);
      running_ = std::move(running);
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(side_) * side_ * 3;
    if (next_index_ < expected_frames_) {
      std::string frame = _read_exact_pipe(*running_->child, frame_bytes);
      if (frame.size() < frame_bytes) {
        // Waiting first lets FFmpeg finish writing its error output before the tail is read.
        running_->child->wait();
        std::string tail = running_->error_tail();
        throw std::runtime_error("RIFE 全帧视觉核验只解码到 " + std::to_string(next_index_) + "/" +
                                 std::to_string(expected_frames_) + " 帧" + (tail.empty() ? "" : ":\n" + tail));
      }
      return _visual_metrics_from_rgb(frame, next_index_++, side_);
    }
    // The read end is closed before the wait, since a decoder with more to write could otherwise
    // block on a full pipe and never exit.
    running_->child->close_output();
    int status = running_->child->wait();
    if (status != 0) {
      throw std::runtime_error("RIFE 全帧视觉核验 FFmpeg 失败 (exit " + std::to_string(status) + "):\n" +
                               running_->error_tail());
    }
    close();
    return std::nullopt;
  } catch (...) {
    // The message already holds the error tail by now, so the child and its file can go; later
    // calls return nullopt instead of starting FFmpeg again.
    close();
    throw;
  }
}

VisualMetricsStream _iter_video_visual_metrics(const std::string& video_path, std::int64_t expected_frames, int side,
                                               const std::string& ffmpeg) {
  return VisualMetricsStream(video_path, expected_frames, side, ffmpeg);
}

}  // namespace qvn::interpolation
