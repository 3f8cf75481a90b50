#include "advanced/video_contract.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/errors.h"
#include "testing/temp_dir.h"

namespace qvn::advanced {
namespace {

namespace fs = std::filesystem;
const std::string fake_ffprobe = std::string(QVN_BINARY_DIR) + "/tools/fake_ffmpeg";

using testing::error_of;

// Makes a clip from an FFmpeg test source, so that frame count and rate are known beforehand.
// Tests that use the same name pass the same source and options, and must go on doing so.
fs::path lavfi_video(const std::string& name, const std::string& source, const std::vector<std::string>& extra) {
  // "-f lavfi" makes the "-i" text a filter description instead of a file name; "-nostdin" and
  // "-y" keep FFmpeg from waiting for a keyboard answer.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  // FFmpeg applies options to the file named after them, so the encoder options must stand between
  // the input and the output.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("{out}");
  return testing::cached_media(name, argv);
}

// Results are compared in lowest terms with the sign on the numerator, so "60/2" must give 30/1
// and "-3/6" must give -1/2.
TEST(Rational, ReadsRateTimeBaseIntegerAndDecimalTexts) {
  struct Case {
    const char* text;
    std::int64_t num, den;
  };
  // Decimals become exact fractions: "1.5E-1" is 15/100, reduced to 3/20. "0E166" must give 0/1
  // although ten to that power does not fit in 64 bits. White space around the text is accepted.
  const Case cases[] = {{"30/1", 30, 1},      {"30000/1001", 30000, 1001}, {"60/2", 30, 1}, {" 1/30000 ", 1, 30000},
                        {"-3/6", -1, 2},      {"25", 25, 1},               {"2.5", 5, 2},   {"1e3", 1000, 1},
                        {"1.5E-1", 3, 20},    {".5", 1, 2},                {"5.", 5, 1},    {"0/7", 0, 1},
                        {"1_000/3", 1000, 3}, {"+4", 4, 1},          {"0E166", 0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rational(c.text), (Rational{c.num, c.den})) << c.text;
  }
  // The refused forms lie close to accepted ones: a decimal inside a fraction, a space before the
  // slash, a doubled underscore, an exponent without digits before it.
  for (const char* bad : {"", "N/A", "30/", "/1", "1/2/3", "1.5/2", "abc", "3 /4", "1__0", "e5", "."}) {
    EXPECT_THROW(parse_rational(bad), std::invalid_argument) << bad;
  }
  // A zero denominator is well-formed text, so it has its own exception type. FFprobe prints "0/0"
  // for a rate it does not know.
  EXPECT_THROW(parse_rational("0/0"), std::domain_error);
  EXPECT_THROW(parse_rational("1/0"), std::domain_error);
}

// Each probe spoils the earlier clocks in its own way (missing, zero, negative, malformed), so the
// expected seconds show which clock was used.
TEST(SourceDuration, TakesTheFirstUsableClockOfTheVideoStream) {
  struct Case {
    const char* probe;
    std::optional<double> seconds;  // nullopt: "无法读取源视频时长"
  };
  // Worked values: 153600 ticks of 1/30000 s are 5.12 s, 300 frames at 30/1 are 10 s, and
  // "00:01:02.5" is 62.5 s. The tag name is case-sensitive, so lower-case "duration" falls through
  // to the container's 3 s, and "1:2" is skipped for lacking hours. Tags that are a plain string
  // are still read as a clock: "0:1:0" gives 60 s.
  const Case cases[] = {
      // The stream's own duration beats a container padded by audio.
      {R"({"streams": [{"codec_type": "audio", "duration": "20"}, {"codec_type": "video", "duration": "12.500000"}],
          "format": {"duration": "13.1"}})", 12.5},
      {R"({"streams": [{"codec_type": "video", "tags": {"DURATION": "00:01:02.500000000"}}]})", 62.5},
      {R"({"streams": [{"codec_type": "video", "tags": {"duration": "00:01:02.5"}}], "format": {"duration": "3"}})", 3.0},
      {R"({"streams": [{"codec_type": "video", "duration": "0.000000", "tags": {"DURATION": "0:0:4"}}]})", 4.0},
      {R"({"streams": [{"codec_type": "video", "tags": {"DURATION": "1:2"}}], "format": {"duration": "5"}})", 5.0},
      {R"({"streams": [{"codec_type": "video", "tags": "0:1:0"}]})", 60.0},
      {R"({"streams": [{"codec_type": "video", "duration": "N/A", "tags": {"DURATION": "x:1:2"},
          "duration_ts": 153600, "time_base": "1/30000"}]})", 5.12},
      {R"({"streams": [{"codec_type": "video", "duration_ts": 153600, "time_base": "1/0",
          "nb_frames": "300", "avg_frame_rate": "30/1"}]})", 10.0},
      {R"({"streams": [{"codec_type": "video", "duration_ts": "", "nb_frames": "300", "avg_frame_rate": "0/0"}],
          "format": {"duration": "9.5"}})", 9.5},
      {R"({"streams": [{"codec_type": "video", "nb_frames": "N/A", "avg_frame_rate": "30/1"}], "format": {}})",
       std::nullopt},
      {R"({"streams": [{"codec_type": "video", "nb_frames": "299", "avg_frame_rate": "30000/1001"}]})",
       299.0 * 1001 / 30000},
      // Only the first video stream counts; an audio-only file has the container's.
      {R"({"streams": [{"codec_type": "video"}, {"codec_type": "video", "duration": "7"}], "format": {"duration": "2"}})",
       2.0},
      {R"({"streams": [{"codec_type": "audio", "duration": "8"}], "format": {"duration": "8.25"}})", 8.25},
      {R"({"streams": [{"codec_type": "audio", "duration": "8"}]})", std::nullopt},
      {R"({"format": {"duration": 0}})", std::nullopt},
      {R"({"streams": [{"codec_type": "video", "duration": -1}], "format": {"duration": "-2"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Json probe = json::parse(c.probe);
    if (c.seconds) {
      EXPECT_DOUBLE_EQ(source_duration_from_probe(probe), *c.seconds) << c.probe;
    } else {
      EXPECT_EQ(error_of([&] { source_duration_from_probe(probe); }), "无法读取源视频时长") << c.probe;
    }
  }
  // The container duration is read unguarded.
  EXPECT_THROW(source_duration_from_probe(json::parse(R"({"format": {"duration": "abc"}})")), std::invalid_argument);
}

// The MP4 has a duration on its stream, the Matroska file carries it in a tag, and the WAV has no
// video stream and so falls back to the container.
TEST(SourceDuration, ProbesRealFiles) {
  const fs::path mp4 = lavfi_video("contract-2s.mp4", "testsrc=size=64x48:rate=30:duration=2",
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const fs::path mkv = lavfi_video("contract-3s.mkv", "testsrc=size=64x48:rate=25:duration=3",
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "matroska"});
  EXPECT_DOUBLE_EQ(_probe_source_video_duration(mp4.string()), 2.0);
  EXPECT_NEAR(_probe_source_video_duration(mkv.string()), 3.0, 1e-9);  // from the DURATION tag
  EXPECT_DOUBLE_EQ(_probe_source_video_duration(testing::wav_tone().string()), 1.0);
  // This is a fixed text without FFprobe's own words, unlike the errors of _probe_video_contract,
  // which carry them.
  EXPECT_EQ(error_of([] { _probe_source_video_duration("/nonexistent/v.mp4"); }),
            "ffprobe error (see stderr output for detail)");
}

// Covers a header count, a decoded count, a wrong count, a wrong rate and a file without video.
TEST(VideoContract, HoldsFilesToExactFramesAndRate) {
  const fs::path mp4 = lavfi_video("contract-2s.mp4", "testsrc=size=64x48:rate=30:duration=2",
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // Two seconds at 30000/1001 also come to 60 frames, the same count as the 30/1 clip. Only the
  // rate can make this file fail.
  const fs::path ntsc = lavfi_video("contract-ntsc.mp4", "testsrc=size=64x48:rate=30000/1001:duration=2",
                                    {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const fs::path mkv = lavfi_video("contract-3s.mkv", "testsrc=size=64x48:rate=25:duration=3",
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "matroska"});
  EXPECT_EQ(_probe_video_contract(mp4.string()), (VideoContract{60, "30/1"}));
  EXPECT_EQ(_probe_video_contract(mkv.string()), (VideoContract{75, "25/1"}));  // counted: no header count
  // The rate is left out here, so the default of 30 applies.
  EXPECT_NO_THROW(_assert_exact_video_contract(mp4.string(), 60));
  // One frame too many in the plan is enough to fail; there is no tolerance.
  EXPECT_EQ(error_of([&] { _assert_exact_video_contract(mp4.string(), 61); }),
            "视频帧契约不一致: expected=61@30/1, actual=60@30/1");
  EXPECT_EQ(error_of([&] { _assert_exact_video_contract(ntsc.string(), 60); }),
            "视频帧契约不一致: expected=60@30/1, actual=60@30000/1001");
  // error_of returns "<no error>" when nothing was thrown. 3 s at 25 frames per second are 75
  // frames.
  EXPECT_EQ(error_of([&] { _assert_exact_video_contract(mkv.string(), 75, 25); }), "<no error>");

  EXPECT_EQ(error_of([] { _probe_video_contract(testing::wav_tone().string()); }), "无法核验视频帧数: 缺少视频流");
  const std::string missing = error_of([] { _probe_video_contract("/nonexistent/v.mp4"); });
  EXPECT_EQ(missing, "无法核验视频帧数: /nonexistent/v.mp4: No such file or directory");
}

TEST(VideoContract, CountsOnlyWhenTheHeaderHasNoCount) {
  struct Case {
    const char* stream;
    std::size_t runs;
    std::optional<VideoContract> contract;  // nullopt: the count is no integer
  };
  // Both runs of a case get the same stream text. A count of "0" is a real count and needs no
  // second run, while an empty one does and then reads as 0. The average rate wins even as "0/0";
  // only when it is missing or empty does r_frame_rate step in, and "0/0" stands when neither is
  // there. With no counted value at all, "N/A" is left as the count and is no integer.
  const Case cases[] = {
      {R"({"nb_frames": "120", "avg_frame_rate": "30/1"})", 1, VideoContract{120, "30/1"}},
      {R"({"nb_frames": "0", "avg_frame_rate": "30/1"})", 1, VideoContract{0, "30/1"}},
      {R"({"nb_frames": "N/A", "nb_read_frames": "42", "avg_frame_rate": "0/0", "r_frame_rate": "30/1"})", 2,
       VideoContract{42, "0/0"}},
      {R"({"nb_read_frames": "", "nb_frames": "", "r_frame_rate": "25/1"})", 2, VideoContract{0, "25/1"}},
      {R"({"avg_frame_rate": ""})", 2, VideoContract{0, "0/0"}},
      {R"({"nb_frames": "N/A"})", 2, std::nullopt},
  };
  testing::TempDir dir;
  testing::ScopedEnv env;
  for (const Case& c : cases) {
    const fs::path record = dir / "runs";
    // Without this the runs of earlier cases would be counted again.
    fs::remove(record);
    env.set("FAKE_FFMPEG_RECORD", record.string());
    env.set("FAKE_FFMPEG_STDOUT", std::string(R"({"streams": [)") + c.stream + "]}");
    if (c.contract) {
      EXPECT_EQ(_probe_video_contract("v.mp4", fake_ffprobe), *c.contract) << c.stream;
    } else {
      EXPECT_THROW(_probe_video_contract("v.mp4", fake_ffprobe), std::invalid_argument) << c.stream;
    }
    std::istringstream lines(testing::read_file(record));
    std::vector<json::Json> runs;
    for (std::string line; std::getline(lines, line);) runs.push_back(json::parse(line));
    // This must be an ASSERT, because the lines below index into runs.
    ASSERT_EQ(runs.size(), c.runs) << c.stream;
    const std::vector<std::string> first = runs[0]["argv"].get<std::vector<std::string>>();
    // The relative "v.mp4" reaches FFprobe as an absolute path under the current directory.
    EXPECT_EQ(first, (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                               "stream=nb_read_frames,nb_frames,avg_frame_rate,r_frame_rate", "-of",
                                               "json", (fs::current_path() / "v.mp4").string()}));
    if (c.runs == 2) {
      // The flag follows "-select_streams v:0", which puts it at index 4, so only the first video
      // stream is counted.
      EXPECT_EQ(runs[1]["argv"][4], "-count_frames");
    }
  }
  // A rate that is no fraction fails the contract and is shown as printed.
  env.set("FAKE_FFMPEG_STDOUT", R"({"streams": [{"nb_frames": "30", "avg_frame_rate": "0/0", "r_frame_rate": "30/1"}]})");
  EXPECT_EQ(error_of([] { _assert_exact_video_contract("v.mp4", 30, 30, fake_ffprobe); }),
            "视频帧契约不一致: expected=30@30/1, actual=30@0/0");
  env.set("FAKE_FFMPEG_STDOUT", "");
  EXPECT_EQ(error_of([] { _probe_video_contract("v.mp4", fake_ffprobe); }), "无法核验视频帧数: 缺少视频流");
  // The output is valid JSON, but the exit status decides: the error text is reported, trimmed of
  // its outer white space, instead of the missing stream.
  env.set("FAKE_FFMPEG_STDOUT", R"({"streams": []})");
  env.set("FAKE_FFMPEG_STDERR", "  bad input\n");
  env.set("FAKE_FFMPEG_EXIT", "1");
  EXPECT_EQ(error_of([] { _probe_video_contract("v.mp4", fake_ffprobe); }), "无法核验视频帧数: bad input");
}

}  // namespace
}  // namespace qvn::advanced
