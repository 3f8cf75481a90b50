/*
 * Checks the clip probes at two levels. Table-driven cases feed JSON or text straight to the
 * functions that need no process, covering number limits, blank tags and message order. Other
 * cases generate small clips and read them back through FFprobe, so the tag names in the tables
 * are also tried on real output. The colour filters are run through FFmpeg as well, and their
 * results must pass the same BT.709 check as any output. The folder check works on throwaway
 * directories filled with dummy files.
 */
#include "interpolation/video_probes.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/process.h"

#include "interpolation/interpolation_test_util.h"
#include "testing/console_capture.h"
#include "testing/temp_dir.h"

namespace qvn::interpolation {
namespace {

namespace fs = std::filesystem;

// The rejected inputs each break a different step: no separator, an empty half, a zero, a minus
// sign, trailing characters or a number too large. 18446744073709551616 is 2^64, one past the
// largest unsigned 64-bit value. The accepted ones with spaces, a plus sign or leading zeros show
// that the result is printed afresh.
TEST(FilterSafeSar, OnlyTwoPositiveIntegersPass) {
  const std::pair<const char*, const char*> cases[] = {
      {"64:45", "64/45"}, {"1:1", "1/1"},   {"0:1", "1/1"},    {"N/A", "1/1"},      {"4:0", "1/1"},
      {"4/3/1", "1/1"},   {"", "1/1"},      {"12abc:1", "1/1"}, {" +8 : 9 ", "8/9"}, {"064:045", "64/45"},
      {"-4:3", "1/1"},    {"4:-3", "1/1"},  {"1_0:1", "1/1"},  {"4.0:3", "1/1"},    {"18446744073709551616:1", "1/1"},
      {"4", "1/1"},       {"+:1", "1/1"},   {"3:2 ", "3/2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(filter_safe_sar(in), want) << in;
}

TEST(VideoProbes, ReadSizeAspectAndColourOfRealClips) {
  // No colour arguments are given here, so the expectations below also depend on the helper
  // tagging its clips as BT.709 limited range.
  auto sar_clip = test::lavfi_clip("rife-sar-64-45.mp4", "testsrc2=size=64x48:rate=30,setsar=64/45", 3);
  EXPECT_EQ(_probe_video_sar(sar_clip.string()), "64/45");
  EXPECT_EQ(_probe_video_geometry(sar_clip.string()), Geometry(64, 48));
  ColorDescription color = _probe_video_color_contract(sar_clip.string());
  // Comparing the whole dump pins the key order as well as the values.
  EXPECT_EQ(json::dumps(color),
            R"({"pix_fmt": "yuv420p", "range": "tv", "space": "bt709", "transfer": "bt709", "primaries": "bt709"})");
  EXPECT_EQ(_assert_bt709_color_contract(sar_clip.string()), color);

  // An audio-only file: the aspect falls back, size and colour name the cause.
  const std::string audio = testing::wav_tone().string();
  // FFprobe succeeds on an audio file but lists no video stream, so this takes the path of the
  // empty stream list rather than that of a failed run.
  EXPECT_EQ(_probe_video_sar(audio), "1/1");
  // FAIL() is reached only when nothing was thrown; without it a silent success would pass the
  // test.
  try {
    _probe_video_geometry(audio);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "无法读取 RIFE 视频尺寸: 缺少视频流");
  }
  try {
    _probe_video_color_contract(audio);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "无法读取 RIFE 色彩信息: 缺少视频流");
  }
  // Not a media file at all: FFprobe's own error after the prefix.
  testing::TempDir dir;
  // Plain text under a video name makes FFprobe itself fail, unlike the audio file above.
  auto junk = dir.write("junk.mp4", "not a video");
  EXPECT_EQ(_probe_video_sar(junk.string()), "1/1");
  try {
    _probe_video_geometry(junk.string());
    FAIL();
  } catch (const std::runtime_error& e) {
    // FFprobe's wording is not fixed, so only the prefix at position 0 and the presence of some
    // text after it are checked.
    EXPECT_EQ(std::string(e.what()).rfind("无法读取 RIFE 视频尺寸: ", 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), std::string("无法读取 RIFE 视频尺寸: ").size());
  }
}

// Feeds geometry_of each kind of JSON value a member could hold. An empty want means the call must
// throw.
TEST(VideoProbes, GeometryMembersReadAsIntegersOrFail) {
  struct Case {
    const char* stream;
    std::optional<Geometry> want;
  };
  // The limits sit on both sides of the signed 64-bit range: 9223372036854775807 fits, while
  // 9223372036854775808 parses as unsigned and is refused. 9.3e18 and -9.3e18 lie just outside it
  // as doubles, which tries both bounds of the float branch.
  const Case cases[] = {
      {R"({})", Geometry(0, 0)},
      {R"({"width": null, "height": 0})", Geometry(0, 0)},
      {R"({"width": 640.9, "height": "360"})", Geometry(640, 360)},
      {R"({"width": true, "height": -2.5})", Geometry(1, -2)},
      {R"({"width": 9223372036854775807, "height": -9223372036854775808})",
       Geometry(INT64_MAX, INT64_MIN)},
      {R"({"width": 1e300, "height": 2})", std::nullopt},
      {R"({"width": 9223372036854775808, "height": 2})", std::nullopt},
      {R"({"width": 18446744073709551615, "height": 2})", std::nullopt},
      {R"({"width": 2, "height": 9.3e18})", std::nullopt},
      {R"({"width": 2, "height": -9.3e18})", std::nullopt},
      {R"({"width": "99999999999999999999", "height": 2})", std::nullopt},
      {R"({"width": [640], "height": 2})", std::nullopt},
      {R"({"width": {"v": 640}, "height": 2})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the stream text to any failure message, since the cases share the same two
    // expectations.
    SCOPED_TRACE(c.stream);
    const json::Json stream = json::parse(c.stream);
    if (c.want) {
      EXPECT_EQ(geometry_of(stream), *c.want);
    } else {
      EXPECT_THROW(geometry_of(stream), std::runtime_error);
    }
  }
}

TEST(VideoProbes, GeometryOfAStreamWithoutSizeIsZero) {
  // These expectations cover colour descriptions: an empty stream still yields all five keys, each
  // with an empty string.
  EXPECT_EQ(color_description_of(json::Json::object()).dump(),
            R"({"pix_fmt":"","range":"","space":"","transfer":"","primaries":""})");
  // A null and a numeric 0 both count as falsy and become "", so the 0 does not turn into the text
  // "0".
  EXPECT_EQ(color_description_of(json::parse(R"({"pix_fmt": "YUV420P", "color_range": null, "color_space": 0})")).dump(),
            R"({"pix_fmt":"yuv420p","range":"","space":"","transfer":"","primaries":""})");
}

// Going through color_description_of gives the short key names and the lower-casing that the
// filter choice relies on, so an upper-case "TV" can be passed as input.
ColorDescription description(const char* range, const char* space, const char* transfer, const char* primaries) {
  return color_description_of(json::Json{{"pix_fmt", "yuv420p"},
                                         {"color_range", range},
                                         {"color_space", space},
                                         {"color_transfer", transfer},
                                         {"color_primaries", primaries}});
}

// The second case shows that an HDR transfer wins even with the other tags blank. The "pc" case
// with bt2020 tags is still fully tagged, so it takes the full conversion.
TEST(SourceColorFilter, ChoosesToneMapFullConversionOrMatrixOnly) {
  struct Case {
    ColorDescription color;
    const char* filter;
  } cases[] = {
      {description("tv", "bt2020nc", "smpte2084", "bt2020"), HDR_TONEMAP_FILTER},
      {description("", "", "arib-std-b67", ""), HDR_TONEMAP_FILTER},
      {description("tv", "bt709", "bt709", "bt709"), TAGGED_SOURCE_FILTER},
      {description("pc", "bt2020nc", "bt2020-10", "bt2020"), TAGGED_SOURCE_FILTER},
      {description("TV", "BT709", "BT709", "BT709"), TAGGED_SOURCE_FILTER},
      {description("tv", "bt709", "bt709", "unknown"), UNTAGGED_SOURCE_FILTER},
      {description("", "bt709", "bt709", "bt709"), UNTAGGED_SOURCE_FILTER},
      {description("tv", "reserved", "bt709", "bt709"), UNTAGGED_SOURCE_FILTER},
      {description("tv", "bt709", "unspecified", "bt709"), UNTAGGED_SOURCE_FILTER},
  };
  for (const auto& c : cases) EXPECT_EQ(source_color_filter_for(c.color), c.filter) << c.color.dump();
}

TEST(SourceColorFilter, RealClipsHdrTaggedAndUntagged) {
  auto pq = test::lavfi_clip("rife-pq.mp4", "testsrc2=size=64x48:rate=30", 3,
                             {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_range", "tv",
                              "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084"});
  auto untagged = test::lavfi_clip("rife-untagged.mp4", "testsrc2=size=64x48:rate=30", 3,
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  auto tagged = test::source_clip(3);
  // Capturing starts after the clips are made, so only output of the probes is compared.
  testing::ConsoleCapture console;
  EXPECT_EQ(_rife_source_color_filter(pq.string()), HDR_TONEMAP_FILTER);
  EXPECT_EQ(console.out(), "[RIFE] 检测到 HDR (smpte2084)，统一 tone-map 到 BT.709。\n");
  // Without this the HDR line would still be held and the empty-output check for the two other
  // clips would fail.
  console.clear();
  EXPECT_EQ(_rife_source_color_filter(untagged.string()), UNTAGGED_SOURCE_FILTER);
  EXPECT_EQ(_rife_source_color_filter(tagged.string()), TAGGED_SOURCE_FILTER);
  EXPECT_EQ(console.out(), "");

  // The chosen chains run in FFmpeg and give a clip that holds the contract.
  testing::TempDir dir;
  // The loop takes the clips whose tags do not already meet the contract, so a filter that did
  // nothing would be noticed.
  for (const auto& [clip, filter] : {std::pair{pq, HDR_TONEMAP_FILTER}, std::pair{untagged, UNTAGGED_SOURCE_FILTER}}) {
    fs::path out = dir / "normalised.mp4";
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.string(), "-vf", filter};
    for (auto& a : test::bt709_x264()) argv.push_back(a);
    argv.push_back(out.string());
    // Stops the test when FFmpeg rejects the filter, so the contract check never probes a missing
    // file.
    ASSERT_TRUE(proc::run(argv).ok()) << filter;
    EXPECT_NO_THROW(_assert_bt709_color_contract(out.string()));
  }
}

TEST(Bt709Contract, ListsEveryDifferingEntry) {
  EXPECT_EQ(bt709_mismatches(description("tv", "bt709", "bt709", "bt709")), "");
  // Entries that match are left out, and a blank value is shown as "unknown".
  EXPECT_EQ(bt709_mismatches(description("pc", "bt709", "", "bt709")), "range=pc, transfer=unknown");
  EXPECT_EQ(bt709_mismatches(color_description_of(json::Json::object())),
            "pix_fmt=unknown, range=unknown, space=unknown, transfer=unknown, primaries=unknown");

  // A full-range clip differs in both pixel format and range, so the message has to list two
  // entries after the label.
  auto full = test::lavfi_clip("rife-fullrange.mp4", "testsrc2=size=64x48:rate=30", 3,
                               {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuvj420p", "-color_range",
                                "pc", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
  try {
    _assert_bt709_color_contract(full.string(), "RIFE 拼接视频");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RIFE 拼接视频色彩契约异常: pix_fmt=yuvj420p, range=pc");
  }
}

TEST(NumberedImageContract, ExactlyOneToNInNameOrder) {
  testing::TempDir dir;
  // Each set gets its own subfolder, so files of one case cannot change the count of another.
  auto images = [&](const std::string& sub, std::vector<std::string> names) {
    fs::create_directories(dir / sub);
    for (const auto& n : names) dir.write(sub + "/" + n, "x");
    return (dir / sub).string();
  };
  std::vector<std::string> twelve;
  // Twelve images reach two-digit numbers, where name order and number order differ unless the
  // names are padded.
  for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format("{:08d}.png", i));
  const std::string padded = images("padded", twelve);
  EXPECT_TRUE(_numbered_image_contract(padded, 12));
  EXPECT_FALSE(_numbered_image_contract(padded, 11));
  EXPECT_FALSE(_numbered_image_contract(padded, 13));
  EXPECT_TRUE(_numbered_image_contract(padded, 12, "PNG"));
  EXPECT_TRUE(_numbered_image_contract(padded, 12, "..png"));
  EXPECT_FALSE(_numbered_image_contract(padded, 12, ""));
  EXPECT_FALSE(_numbered_image_contract(padded, 12, "..."));

  auto gap = twelve;
  // Removes 00000003.png. The 11 names match the expected count, so the walk must notice that the
  // third name reads 4.
  gap.erase(gap.begin() + 2);
  EXPECT_FALSE(_numbered_image_contract(images("gap", gap), 11));
  auto stray = twelve;
  // The extra name makes 13 matches, so the count alone refuses the folder.
  stray.push_back("cover.png");
  EXPECT_FALSE(_numbered_image_contract(images("stray", stray), 12));
  auto other_ext = twelve;
  other_ext.push_back("00000013.jpg");
  other_ext.push_back(".00000013.png");  // hidden: not matched
  other_ext.push_back("00000014.PNG");   // the match is case-sensitive
  EXPECT_TRUE(_numbered_image_contract(images("other", other_ext), 12));
  std::vector<std::string> unpadded;
  for (int i = 1; i <= 12; ++i) unpadded.push_back(std::to_string(i) + ".png");
  // The count is right, but 10.png sorts directly after 1.png.
  EXPECT_FALSE(_numbered_image_contract(images("unpadded", unpadded), 12));
  EXPECT_TRUE(_numbered_image_contract(images("nine", {"1.png", "2.png", "3.png"}), 3));
  // Two names match the count of 2, yet the first reads 0 where 1 is due.
  EXPECT_FALSE(_numbered_image_contract(images("zero", {"0.png", "1.png"}), 2));
  // A missing folder counts as empty, which is right only for zero frames.
  EXPECT_TRUE(_numbered_image_contract((dir / "missing").string(), 0));
  EXPECT_FALSE(_numbered_image_contract((dir / "missing").string(), 1));
}

}  // namespace
}  // namespace qvn::interpolation
