#include "cli/video_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace qvn::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;

// A one-second tone with no picture, for the case where size and video codec fall back to 0 and
// null. The static local asks for the file once per process, and later calls return the same path.
const fs::path& audio_only() {
  static const fs::path p = testing::cached_media(
      "frame-audio-only.m4a", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=330:sample_rate=48000:duration=1", "-c:a", "aac", "-f", "mp4", "{out}"});
  return p;
}

// Stream order: 160x120 H.264, 64x48 MPEG-4 Part 2, then MP3 and AAC audio.
const fs::path& two_of_each() {
  // The four -map options fix the stream order; without them FFmpeg would choose one video and one
  // audio stream by itself. Size and codec differ between the first and second stream of each
  // kind, so picking the wrong one shows in the result.
  static const fs::path p = testing::cached_media(
      "frame-two-streams.mkv",
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f",
       "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100:duration=1", "-f", "lavfi", "-i",
       "sine=frequency=220:sample_rate=44100:duration=1", "-map", "0:v", "-map", "1:v", "-map", "2:a", "-map", "3:a",
       "-c:v:0", "libx264", "-preset", "ultrafast", "-c:v:1", "mpeg4", "-c:a:0", "libmp3lame", "-c:a:1", "aac", "-f",
       "matroska", "{out}"});
  return p;
}

TEST(AnalyzeVideo, RealMedia) {
  struct Case {
    fs::path file;
    int width, height;
    // A nullptr in a row becomes JSON null, which is what the mapping gives for a kind of stream
    // the file lacks.
    Json video_codec, audio_codec;
  };
  const Case cases[] = {
      {testing::video_with_audio(), 320, 240, "h264", "aac"},
      {testing::video_without_audio(), 320, 240, "h264", nullptr},
      {audio_only(), 0, 0, nullptr, "aac"},
      {two_of_each(), 160, 120, "h264", "mp3"},
  };
  for (const Case& c : cases) {
    Json r = analyze_video(c.file.string(), "ffprobe");
    // ASSERT ends the test here, since a failure object has no info for the checks below to read.
    ASSERT_EQ(r["success"], true) << json::dumps(r);
    const Json& info = r["info"];
    // Collects the keys in iteration order, so the comparison covers their order as well as their
    // names. It holds because the Json type keeps insertion order; sorted keys would start with
    // audio_codec.
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"duration", "width", "height", "video_codec", "audio_codec"}));
    EXPECT_TRUE(info["duration"].is_number_float());
    // The range is wide because the duration a container reports need not equal the nominal length
    // of the clip exactly.
    EXPECT_GT(info["duration"].get<double>(), 0.9) << c.file;
    EXPECT_LT(info["duration"].get<double>(), 2.2) << c.file;
    EXPECT_TRUE(info["width"].is_number_integer());
    EXPECT_EQ(info["width"], c.width) << c.file;
    EXPECT_EQ(info["height"], c.height) << c.file;
    EXPECT_EQ(info["video_codec"], c.video_codec) << c.file;
    EXPECT_EQ(info["audio_codec"], c.audio_codec) << c.file;
  }
}

TEST(AnalyzeVideo, Failures) {
  testing::TempDir dir;
  // Octal 351 is the single byte 0xE9, é in Latin-1. Followed by a quote it is not valid UTF-8, so
  // the run succeeds but its output must be refused before parsing.
  fs::path not_utf8 = testing::write_stand_in(dir.path(), "probe-latin1", "printf '{\"format\": {}, \"x\": \"\\351\"}'");
  fs::path not_json = testing::write_stand_in(dir.path(), "probe-text", "echo hello");
  fs::path failing = testing::write_stand_in(dir.path(), "probe-fail", "exit 3");
  struct Case {
    std::optional<std::string> file;
    std::string exe;
    std::string error_part;
  };
  const Case cases[] = {
      {(dir / "missing.mp4").string(), "ffprobe", "non-zero exit status 1"},
      {std::nullopt, "ffprobe", "no input file"},
      {"x.mp4", (dir / "no-such-ffprobe").string(), "no-such-ffprobe"},
      {"x.mp4", failing.string(), "non-zero exit status 3"},
      {"x.mp4", not_utf8.string(), "UTF-8"},
      {"x.mp4", not_json.string(), ""},
  };
  for (const Case& c : cases) {
    Json r = analyze_video(c.file, c.exe);
    // With position 0, rfind can match at the start alone, so this is a starts-with test. Working
    // on the dumped text, it also fixes the member order and the spacing.
    EXPECT_EQ(json::dumps(r).rfind(R"({"success": false, "error": ")", 0), 0u) << json::dumps(r);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_NE(r["error"].get<std::string>().find(c.error_part), std::string::npos) << r["error"];
  }
}

TEST(VideoInfoFromProbe, DocumentRules) {
  // Each row sets either info or error and leaves the other null; info decides which branch of the
  // loop runs.
  struct Case {
    const char* probe;
    const char* info;  // null: a failure naming `error`
    const char* error;
  };
  // In the row with a video stream followed by an empty one, the audio search finds no match and
  // walks onto the empty stream, which throws over its codec_type. The last two rows sit on either
  // side of the int64 limit: 9223372036854775807 converts, and one more is out of range.
  const Case cases[] = {
      {R"({"streams": [], "format": {}})",
       R"({"duration": 0.0, "width": 0, "height": 0, "video_codec": null, "audio_codec": null})", nullptr},
      {R"({"streams": [{"codec_type": "data"}, {"codec_type": "audio", "codec_name": "opus"},
                       {"codec_type": "video", "codec_name": "vp9", "width": 640, "height": "360"}],
           "format": {"duration": "12.500000"}})",
       R"({"duration": 12.5, "width": 640, "height": 360, "video_codec": "vp9", "audio_codec": "opus"})", nullptr},
      // Each pick stops at its first match, so a later stream without a
      // type is never reached by the video pick.
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 2, "height": 2},
                       {"codec_type": "audio", "codec_name": "aac"}, {}], "format": {"duration": 1}})",
       R"({"duration": 1.0, "width": 2, "height": 2, "video_codec": "h264", "audio_codec": "aac"})", nullptr},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 2, "height": 2}, {}], "format": {}})",
       nullptr, "codec_type"},
      {R"({"streams": []})", nullptr, "format"},
      {R"({"format": {}})", nullptr, "streams"},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "height": 2}], "format": {}})", nullptr, "width"},
      {R"({"streams": [{"codec_type": "video", "width": 2, "height": 2}], "format": {}})", nullptr, "codec_name"},
      {R"({"streams": [{"codec_type": "audio"}], "format": {}})", nullptr, "codec_name"},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": "wide", "height": 2}], "format": {}})",
       nullptr, "width"},
      {R"({"streams": [], "format": {"duration": "N/A"}})", nullptr, "duration"},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 9223372036854775807, "height": 2}],
           "format": {}})",
       R"({"duration": 0.0, "width": 9223372036854775807, "height": 2, "video_codec": "h264", "audio_codec": null})",
       nullptr},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 9223372036854775808, "height": 2}],
           "format": {}})",
       nullptr, "out of range"},
  };
  for (const Case& c : cases) {
    Json probe = json::parse(c.probe);
    if (c.info) {
      // Comparing text also checks the number types: a duration of 1 in the probe must come out as
      // 1.0, and a width must print without a fraction.
      EXPECT_EQ(json::dumps(video_info_from_probe(probe)), c.info) << c.probe;
    } else {
      try {
        video_info_from_probe(probe);
        // Records the failure without throwing, so the remaining rows still run.
        ADD_FAILURE() << "no failure for " << c.probe;
      } catch (const std::runtime_error& e) {
        // The handler takes std::runtime_error alone; an exception of an unrelated type would
        // escape and fail the test, which holds the mapping to its declared error type.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

TEST(TranscodeVideo, WritesH264AndAac) {
  testing::TempDir dir;
  fs::path out = dir / "out.mkv";
  // The output exists beforehand, so the test covers replacing a file as well as creating one. The
  // temporary stream closes at the end of the statement, which flushes the text before the
  // transcode starts.
  std::ofstream(out) << "old content";
  Json r = transcode_video(testing::video_with_audio().string(), out.string(), "ffmpeg");
  // The path is pasted in unescaped, so this relies on a temporary path without characters that
  // JSON escapes.
  EXPECT_EQ(json::dumps(r), R"({"success": true, "output": ")" + out.string() + R"("})");
  Json info = analyze_video(out.string(), "ffprobe")["info"];
  EXPECT_EQ(info["video_codec"], "h264");
  EXPECT_EQ(info["audio_codec"], "aac");
  EXPECT_EQ(info["width"], 320);
  // The container follows the output name, and nothing is left beside it.
  proc::Result format = proc::run({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                   "default=nw=1:nk=1", out.string()});
  EXPECT_NE(format.output.find("matroska"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TranscodeVideo, FailureKeepsTheExistingOutput) {
  testing::TempDir dir;
  fs::path out = dir / "keep.mp4";
  std::ofstream(out) << "precious";
  // Plain text that FFmpeg cannot open as media, so the run ends with a non-zero status after the
  // pending output has been set up.
  fs::path not_video = dir.write("notes.txt", "not a video");
  Json r = transcode_video(not_video.string(), out.string(), "ffmpeg");
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("non-zero exit status"), std::string::npos) << r;
  EXPECT_EQ(qvn::testing::read_file(out), "precious");
  // The two entries are keep.mp4 and notes.txt.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A missing folder, a missing input and missing options all fail cleanly.
  EXPECT_EQ(transcode_video(testing::video_with_audio().string(), (dir / "no" / "x.mp4").string(), "ffmpeg")["success"],
            false);
  EXPECT_EQ(transcode_video((dir / "none.mp4").string(), out.string(), "ffmpeg")["success"], false);
  // Absent paths are refused before a process starts, so the exact message can be compared, and
  // a.mp4 need not exist.
  EXPECT_EQ(transcode_video(std::nullopt, out.string(), "ffmpeg")["error"], "no input file given");
  EXPECT_EQ(transcode_video("a.mp4", std::nullopt, "ffmpeg")["error"], "no output file given");
  // Checked again because the calls above that name this output failed in other ways than the
  // first one.
  EXPECT_EQ(qvn::testing::read_file(out), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(TranscodeVideo, NameNearTheFileNameLimit) {
  testing::TempDir dir;
  std::string name;
  while (name.size() < 246) name += "长";  // 3 bytes each
  // 82 characters of 3 bytes make 246, and the extension brings the name to 250. Common file
  // systems allow 255 bytes, so a temporary name built by adding more than 5 bytes to this one
  // could not be created.
  fs::path out = dir / (name + ".mp4");  // 250 bytes
  Json r = transcode_video(testing::video_without_audio().string(), out.string(), "ffmpeg");
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_EQ(analyze_video(out.string(), "ffprobe")["info"]["video_codec"], "h264");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TranscodeVideo, RefusesToOverwriteItsInput) {
  testing::TempDir dir;
  fs::path source = dir / "source.mp4";
  fs::copy_file(testing::video_with_audio(), source);
  // The bytes are kept for comparison at the end, because a refusal must leave the source exactly
  // as it was.
  const std::string original = qvn::testing::read_file(source);
  fs::create_symlink(source, dir / "link.mp4");
  // A hard link has a path of its own that resolves to itself, so comparing resolved paths would
  // miss it; the check has to compare file identity.
  fs::create_hard_link(source, dir / "hard.mp4");
  fs::path previous = fs::current_path();
  // Several rows use relative names, which resolve against this directory. The loop uses EXPECT
  // and not ASSERT, so a failed row does not skip the line that restores the old directory.
  fs::current_path(dir.path());
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {
      {source.string(), source.string()},
      {source.string(), "source.mp4"},
      {"./source.mp4", (dir / "sub" / ".." / "source.mp4").string()},
      {source.string(), "link.mp4"},
      {"link.mp4", source.string()},
      {source.string(), "hard.mp4"},
  };
  // The directory must exist for "sub/.." to resolve, and it is the fourth entry in the count at
  // the end, beside the source and its two links.
  fs::create_directory(dir / "sub");
  for (const Case& c : cases) {
    Json r = transcode_video(c.input, c.output, "ffmpeg");
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r["success"], false) << c.output;
    EXPECT_NE(r["error"].get<std::string>().find("is the input file"), std::string::npos) << r;
  }
  fs::current_path(previous);
  EXPECT_EQ(qvn::testing::read_file(source), original);
  EXPECT_TRUE(fs::is_symlink(dir / "link.mp4"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST(TranscodeVideo, ReplacesThroughLinksAndKeepsPermissions) {
  testing::TempDir dir;
  fs::create_directory(dir / "store");
  fs::path real = dir / "store" / "final.mp4";
  std::ofstream(real) << "old";
  // Owner-only access differs from what a new file usually gets, so a replacement that forgot to
  // carry the permissions over would show.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, dir / "final.mp4");
  Json r = transcode_video(testing::video_without_audio().string(), (dir / "final.mp4").string(), "ffmpeg");
  EXPECT_EQ(r["success"], true) << r;
  // Renaming onto the link's own name would turn it into a regular file and leave the old content
  // in store.
  EXPECT_TRUE(fs::is_symlink(dir / "final.mp4"));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(analyze_video(real.string(), "ffprobe")["info"]["video_codec"], "h264");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "store"), fs::directory_iterator()), 1);
}

TEST(TranscodeVideo, RelativeOutputIsReportedAsGiven) {
  testing::TempDir dir;
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  Json r = transcode_video(testing::video_without_audio().string(), "rel.mp4", "ffmpeg");
  // Restored before the checks, which use absolute paths or the returned text and so do not depend
  // on the working directory.
  fs::current_path(previous);
  EXPECT_EQ(json::dumps(r), R"({"success": true, "output": "rel.mp4"})");
  EXPECT_TRUE(fs::exists(dir / "rel.mp4"));
}

}  // namespace
}  // namespace qvn::cli
