// Small clips for the interpolation tests, made once per build with FFmpeg
// from lavfi sources (30 fps, BT.709 limited-range yuv420p unless named).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/media.h"

namespace qvn::interpolation::test {

inline std::vector<std::string> bt709_x264() {
  return {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace",
          "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-video_track_timescale", "30000"};
}

// lavfi graph (one video output) -> name, frames frames, extra encoder arguments.
inline std::filesystem::path lavfi_clip(const std::string& name, const std::string& graph, int frames,
                                        std::vector<std::string> encoder = bt709_x264()) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", graph,
                                   "-frames:v", std::to_string(frames), "-an"};
  argv.insert(argv.end(), encoder.begin(), encoder.end());
  argv.push_back("-f");
  argv.push_back("mp4");
  argv.push_back("{out}");
  return testing::cached_media(name, argv);
}

// A moving, colourful test picture.
inline std::filesystem::path source_clip(int frames, const std::string& size = "64x48") {
  return lavfi_clip("rife-src-" + size + "-" + std::to_string(frames) + ".mp4",
                    "testsrc2=size=" + size + ":rate=30", frames);
}

// One flat colour ("gray", "black", "white", ...).
inline std::filesystem::path flat_clip(const std::string& color, int frames, const std::string& size = "64x48") {
  return lavfi_clip("rife-" + color + "-" + size + "-" + std::to_string(frames) + ".mp4",
                    "color=c=" + color + ":size=" + size + ":rate=30", frames);
}

// good frames of the test picture, then grey ones.
inline std::filesystem::path turns_grey_clip(int good, int grey) {
  return lavfi_clip("rife-turns-grey-" + std::to_string(good) + "-" + std::to_string(grey) + ".mp4",
                    "testsrc2=size=64x48:rate=30:duration=" + std::to_string(good / 30.0) +
                        "[a];color=c=gray:size=64x48:rate=30:duration=" + std::to_string(grey / 30.0) +
                        "[b];[a][b]concat=n=2:v=1:a=0",
                    good + grey);
}

}  // namespace qvn::interpolation::test
