/*
 * Renders a one-second clip with FFmpeg, checks that its index proves 30 frames at 30/1, then
 * damages copies of that index in one way at a time and expects both index readers to decline.
 * Small helpers walk the MP4 boxes to find the offsets at which each edit writes. FFprobe also
 * runs on every damaged copy, to show whether it still counts 30 frames or refuses the file.
 */
#include "advanced/mp4_sample_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "advanced/video_contract.h"
#include "base/files.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn::advanced;
namespace fs = std::filesystem;

// MP4 numbers are big-endian. Each byte passes through unsigned char, since a negative char would
// spread its sign over the higher bits.
std::uint32_t get32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}

// Overwrites four bytes in place, so the length and all other offsets stay valid.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The offset of the first box of `type` directly inside [from, to).
std::size_t box_at(const std::string& s, std::size_t from, std::size_t to, const std::string& type) {
  // A box starts with its size, header included, and then its four-letter type, so adding the size
  // leads to the next sibling.
  for (std::size_t at = from; at + 8 <= to; at += get32(s, at)) {
    if (s.compare(at + 4, 4, type) == 0) return at;
    // A size below the 8-byte header cannot lead to a next box, and a size of 0 would loop
    // forever.
    if (get32(s, at) < 8) break;
  }
  throw std::runtime_error("no box " + type);
}

// The offset of the box at the end of a path such as moov/trak/mdia.
std::size_t box_path(const std::string& s, const std::vector<std::string>& path) {
  std::size_t from = 0, to = s.size(), at = 0;
  for (const std::string& type : path) {
    at = box_at(s, from, to, type);
    from = at + 8;
    to = at + get32(s, at);
  }
  return at;
}

// The body of a sample table box of the (first) track.
std::size_t table(const std::string& s, const std::string& type) {
  // The body opens with four bytes of version and flags, so the edits below count from there: in
  // stsz, +4 is the uniform size, +8 the sample count and +12 the first size.
  return box_path(s, {"moov", "trak", "mdia", "minf", "stbl", type}) + 8;
}

TEST(Mp4SampleCount, DamagedIndexDeclinesToFfprobe) {
  qvn::testing::TempDir dir;
  // A chunk as the segmented render writes one, with its index at the end.
  const std::string clip = (dir / "clip.mp4").string();
  ASSERT_TRUE(qvn::proc::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=s=64x48:r=30:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-an", "-pix_fmt",
                              "yuv420p", "-fps_mode", "passthrough", "-video_track_timescale", "30000", clip})
                  .ok());
  // The plain clip stays proven without FFprobe, and FFprobe agrees.
  EXPECT_EQ(mp4_video_sample_count(clip), 30);
  EXPECT_TRUE(mp4_shows_constant_rate(clip, 30, 30));
  EXPECT_EQ(_probe_video_contract(clip), (VideoContract{30, "30/1"}));

  const std::string whole = qvn::files::read_all(clip);
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    std::optional<std::int64_t> ffprobe_frames;  // nullopt: FFprobe refuses the file
  };
  const std::vector<Case> cases = {
      {"a sample of 2^31 bytes", [](std::string& s) { put32(s, table(s, "stsz") + 12, 0x80000000u); }, std::nullopt},
      {"uniform size over 2^32-1 samples",
       [](std::string& s) {
         put32(s, table(s, "stsz") + 4, 100);
         put32(s, table(s, "stsz") + 8, 0xFFFFFFFFu);
       },
       30},
      {"a zero decoding step", [](std::string& s) { put32(s, table(s, "stts") + 12, 0); }, 30},
      {"a chunk past the end", [](std::string& s) { put32(s, table(s, "stco") + 8, static_cast<std::uint32_t>(s.size())); },
       30},
      {"a second video track",
       [](std::string& s) {
         const std::size_t moov = box_path(s, {"moov"});
         const std::size_t trak = box_path(s, {"moov", "trak"});
         // The size is read before the insertion; the copy lands behind the original and inside
         // moov, whose own size must grow by as much to hold it.
         const std::uint32_t size = get32(s, trak);
         s.insert(trak + size, s.substr(trak, size));
         put32(s, moov, get32(s, moov) + size);
       },
       30},
  };
  for (const Case& c : cases) {
    // Each case starts from the undamaged bytes, so edits do not add up.
    std::string bytes = whole;
    c.edit(bytes);
    const std::string damaged = (dir / "damaged.mp4").string();
    // The stream is a temporary: it closes at the end of this statement, before the file is read
    // back.
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(mp4_video_sample_count(damaged), std::nullopt) << c.name;
    EXPECT_FALSE(mp4_shows_constant_rate(damaged, 30, 30)) << c.name;
    if (c.ffprobe_frames) {
      EXPECT_EQ(_probe_video_contract(damaged).frames, *c.ffprobe_frames) << c.name;
    } else {
      EXPECT_THROW(_probe_video_contract(damaged), std::runtime_error) << c.name;
    }
  }
}

}  // namespace
