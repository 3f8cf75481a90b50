/*
 * Builds a test clip whose top 16 rows spell each frame's number in black and white blocks, and
 * turns such a clip back into numbers. Both halves rely on one layout: bit k fills the block that
 * starts at column 16k, lowest bit leftmost. A change to the layout on one side needs the same
 * change on the other.
 */
#include "testing/frame_index.h"

#include <stdexcept>

#include "base/process.h"
#include "testing/media.h"

namespace qvn::testing {

namespace fs = std::filesystem;

fs::path frame_index_video(int seconds, int rate) {
  // Frame 5 is binary 101, so blocks 0 and 2 get luma 16+219 = 235 and the others 16. Ten blocks
  // count up to 1023, after which the pattern repeats.
  const std::string source = "nullsrc=s=" + std::to_string(FRAME_INDEX_WIDTH) + "x" +
                             std::to_string(FRAME_INDEX_HEIGHT) + ":r=" + std::to_string(rate) +
                             ":d=" + std::to_string(seconds) +
                             ",geq=lum='if(lt(Y,16),16+219*mod(floor(N/pow(2,floor(X/16))),2),255*random(0))':cb=128:cr=128";
  // cached_media looks files up by name alone, so a changed filter or encoder setting needs a new
  // name.
  return cached_media("frame-index-v2-" + std::to_string(seconds) + "s-" + std::to_string(rate) + "fps.mp4",
                      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:v", "libx264",
                       "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-f", "mp4", "{out}"});
}

std::vector<std::int64_t> decode_frame_indices(const fs::path& video) {
  proc::Options options;
  // Error text mixed into the pixel bytes would shift every frame after it.
  options.output = proc::Output::Separate;
  const proc::Result r = proc::run({"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-map", "0:v:0",
                                    "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                   options);
  if (!r.ok()) throw std::runtime_error("cannot decode " + video.string() + ": " + r.error);
  const std::size_t frame_bytes = static_cast<std::size_t>(FRAME_INDEX_WIDTH) * FRAME_INDEX_HEIGHT;
  std::vector<std::int64_t> indices;
  // A frame is 160 * 32 = 5120 bytes, and a shorter tail is dropped.
  for (std::size_t at = 0; at + frame_bytes <= r.output.size(); at += frame_bytes) {
    std::int64_t value = 0;
    for (int bit = 0; bit < FRAME_INDEX_WIDTH / 16; ++bit) {
      // The middle of the block, away from chroma and coding edges.
      const auto luma = static_cast<unsigned char>(
          r.output[at + static_cast<std::size_t>(8 * FRAME_INDEX_WIDTH + bit * 16 + 8)]);
      if (luma > 125) value |= std::int64_t{1} << bit;
    }
    indices.push_back(value);
  }
  return indices;
}

}  // namespace qvn::testing
