/*
 * Tests the ASS writer and the display probe through their results: whole files compared with
 * stored ones, Style lines for a table of JSON styles, and sizes read from real or faked FFprobe
 * output. The style cases call _ass_style and line() directly, while the failure cases go through
 * build_ass_file to show that an existing file survives a bad value. The DisplayProbe fixture
 * writes a small script that prints chosen JSON in place of FFprobe, and a console capture counts
 * the fallback warnings.
 */
#include "render/subtitle_ass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace {

using qvn::json::Json;
using namespace qvn::render;
namespace fs = std::filesystem;

std::string golden(const std::string& name) {
  // The expected files are read from the source tree, so the test does not depend on the working
  // directory.
  return qvn::testing::read_file(fs::path(QVN_SOURCE_DIR) / "src/render/testdata" / name);
}

std::vector<SubtitleEvent> golden_events() {
  std::u32string cjk;
  // Forty different characters without spaces, from U+4E00 to U+53A3, give the wrapper a long line
  // with no blank to break at.
  for (int i = 0; i < 40; ++i) cjk += static_cast<char32_t>(0x4E00 + i * 37);
  // The rows reach the edges of the writer: seconds that round up to a full minute or hour, an
  // event with equal times, text of blanks alone, CRLF, braces and a backslash, a 70-letter word,
  // and a start before zero that is printed as 0:00:00.00.
  return {
      {0.0, 2.5, "你好，世界！"},
      {3.456, 59.996, qvn::text::to_utf8(cjk)},
      {59.996, 62.0, "We will meet at the station tomorrow morning before the train leaves for the coast"},
      {62.0, 62.0, "equal times are skipped"},
      {70.0, 71.0, " \u3000\n "},
      {3599.999, 3605.0, "Line one\r\nLine {\\b1}two}"},
      {36000.0, 36001.5, "Hello 世界 and more text here " + std::string(70, 'x')},
      {-1.0, 1.0, "早"},
  };
}

TEST(AssFile, GoldenFilesAtThreeCanvases) {
  qvn::testing::TempDir dir;
  // The portrait canvas scales by 1920 / 1080, so the default size 56 becomes 99.6 and prints as
  // 100, with less width to wrap in.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1920, 1080}, {1280, 720}, {1080, 1920}}) {
    const std::string name = "ass_" + std::to_string(w) + "x" + std::to_string(h) + ".ass";
    const std::string out = (dir / name).string();
    EXPECT_EQ(build_ass_file(golden_events(), Json(), out, w, h), out);
    EXPECT_EQ(qvn::testing::read_file(out), golden(name)) << name;
  }
}

TEST(AssFile, NoEventsGivesTheHeaderOnly) {
  qvn::testing::TempDir dir;
  const std::string out = (dir / "a.ass").string();
  // The first event has no text and the second ends before it starts, so neither gives a Dialogue
  // line.
  build_ass_file({{1.0, 2.0, ""}, {2.0, 1.0, "late"}}, Json::object(), out);
  const std::string bytes = qvn::testing::read_file(out);
  ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  // Seven line ends up to the blank line after the script info, four for the styles with their
  // blank line, and two for the events heading and its Format line.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 13);
  EXPECT_EQ(bytes.substr(bytes.size() - 13), "Effect, Text\n");
}

struct StyleCase {
  const char* style;
  int w, h;
  const char* expected;  // Style line from the font name on
};

TEST(AssFile, StyleLineFromStyleValues) {
  // Expected numbers follow from the scaling. At 1280x720 the size is 56 * 720 / 1080 = 37.3, so
  // 37, the outline 2, the side margin 40, and the bottom margin 720 * 12 / 100 = 86.4, so 86. A
  // width of 1040 gives a side margin of 32.5, which rounds to the even 32, and posY true counts
  // as 1, giving 10.8 and so 10.
  const std::vector<StyleCase> cases = {
      {"{}", 1920, 1080, "PingFang SC,56,&H00FFFFFF,&H000000FF,&H00000000,&H7F000000,-1,0,0,0,100,100,0,0,1,3,0.5,2,60,60,129,1"},
      {"null", 1280, 720, "PingFang SC,37,&H00FFFFFF,&H000000FF,&H00000000,&H7F000000,-1,0,0,0,100,100,0,0,1,2,0.5,2,40,40,86,1"},
      {R"({"fontSize": 0, "bold": false, "posY": 10})", 1920, 1080,
       "PingFang SC,56,&H00FFFFFF,&H000000FF,&H00000000,&H7F000000,0,0,0,0,100,100,0,0,1,3,0.5,8,60,60,108,1"},
      {R"({"fontSize": "0"})", 1920, 1080, "PingFang SC,8,"},
      {R"({"fontSize": 57})", 960, 540, "PingFang SC,28,"},
      {R"({"fontSize": 59})", 960, 540, "PingFang SC,30,"},
      {R"({"fontSize": 61.9, "fontFamily": "Microsoft YaHei"})", 1920, 1080, "PingFang SC,61,"},
      {R"({"fontSize": -3.7, "fontFamily": "microsoft yahei"})", 1920, 1080, "microsoft yahei,8,"},
      {R"({"fontSize": " +42 ", "fontFamily": 12})", 1920, 1080, "12,42,"},
      {R"({"fontSize": true, "fontFamily": ""})", 1920, 1080, "PingFang SC,8,"},
      {R"({"fontSize": "1_000"})", 1920, 1080, "PingFang SC,1000,"},
      {R"({"fontSize": "123456789012345678901234567890"})", 1080, 1080, "PingFang SC,123456789012345677877719597056,"},
      {R"({"color": "#ff8800", "outlineColor": "##ff8800"})", 1920, 1080, "PingFang SC,56,&H000088FF,&H000000FF,&H000088FF,"},
      {R"({"color": "abc", "outlineColor": "#12345"})", 1920, 1080, "PingFang SC,56,&H00FFFFFF,&H000000FF,&H00000000,"},
      {R"({"color": "GGGGGG", "outlineColor": "ßaaaaa"})", 1920, 1080, "PingFang SC,56,&H00GGGGGG,&H000000FF,&H00AAAASSA,"},
      {R"({"color": 123456, "outlineColor": ""})", 1920, 1080, "PingFang SC,56,&H00563412,&H000000FF,&H00000000,"},
      // Field and line separators never reach the line.
      {R"({"fontFamily": "A,B\r\nC", "color": "12,456", "outlineColor": "1\n3456"})", 1920, 1080,
       "A B  C,56,&H00FFFFFF,&H000000FF,&H00000000,"},
      // A NUL ends the subtitle renderer's reading of the whole file.
      {R"({"fontFamily": "Ari\u0000al", "color": "ff\u0000fff", "outlineColor": "12345\u0000"})", 1920, 1080,
       "Ari al,56,&H00FFFFFF,&H000000FF,&H00000000,"},
      {R"({"outlineWidth": "2.5", "bold": "false"})", 1920, 1080,
       "PingFang SC,56,&H00FFFFFF,&H000000FF,&H00000000,&H7F000000,-1,0,0,0,100,100,0,0,1,2.5,0.5,"},
      {R"({"outlineWidth": 0})", 1080, 1920, "PingFang SC,100,&H00FFFFFF,&H000000FF,&H00000000,&H7F000000,-1,0,0,0,100,100,0,0,1,0,0.5,"},
      {R"({"outlineWidth": "nan"})", 1920, 1080, "PingFang SC,56,&H00FFFFFF,&H000000FF,&H00000000,&H7F000000,-1,0,0,0,100,100,0,0,1,nan,0.5,"},
      {R"({"outlineWidth": 1234567.891})", 1920, 1080, "PingFang SC,56,&H00FFFFFF,&H000000FF,&H00000000,&H7F000000,-1,0,0,0,100,100,0,0,1,1.23457e+06,0.5,"},
      {R"({"posY": 150})", 1920, 1080, ",0.5,2,60,60,0,1"},
      {R"({"posY": -5})", 1920, 1080, ",0.5,8,60,60,0,1"},
      {R"({"posY": 50})", 1920, 1080, ",0.5,2,60,60,540,1"},
      {R"({"posY": "49.9"})", 1920, 1080, ",0.5,8,60,60,538,1"},
      {R"({"posY": true})", 1040, 1080, ",0.5,8,32,32,10,1"},
      {R"({"posY": "-inf"})", 480, 1080, ",0.5,8,16,16,0,1"},
  };
  for (const StyleCase& c : cases) {
    const std::string line = _ass_style(qvn::json::parse(c.style), c.w, c.h).line();
    const std::string expected = c.expected;
    // Expectations that start with ",0.5," describe the end of the line, from the shadow field on;
    // the others describe its beginning, and may stop early.
    if (expected.rfind(",0.5,", 0) == 0) {
      EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << c.style;
    } else {
      // 15 is the length of "Style: Default,".
      EXPECT_EQ(line.substr(0, 15 + expected.size()), "Style: Default," + expected) << c.style;
    }
  }
}

TEST(AssFile, UnreadableStyleValuesFailBeforeTheFileIsTouched) {
  qvn::testing::TempDir dir;
  const fs::path out = dir.write("keep.ass", "old");
  // The string "12.5" is refused although the number 12.5 would be cut to 12. The 1 with 400 zeros
  // is beyond the range of a double. A null fails for outlineWidth and posY, whereas a null
  // fontSize would mean the default.
  for (const std::string& style : std::vector<std::string>{R"({"fontSize": "12.5"})", R"({"fontSize": [1]})", R"({"fontSize": {"a": 1}})",
                            R"({"fontSize": NaN})", R"({"fontSize": Infinity})", R"({"fontSize": "1)" + std::string(400, '0') + "\"}",
                            R"({"outlineWidth": null})", R"({"outlineWidth": []})", R"({"outlineWidth": "thick"})",
                            R"({"posY": null})", R"({"posY": "nan"})", R"({"posY": {}})"}) {
    // The exception type differs by case, such as invalid_argument for NaN and overflow_error for
    // infinity, so the type is left open here.
    EXPECT_ANY_THROW(build_ass_file({{0, 1, "hi"}}, qvn::json::parse(style), out.string())) << style;
    EXPECT_EQ(qvn::testing::read_file(out), "old") << style;
  }
  // The style is valid this time; the infinite end time throws while the text is being put
  // together, still ahead of the open that would empty the file.
  EXPECT_THROW(build_ass_file({{0, HUGE_VAL, "hi"}}, Json(), out.string()), std::invalid_argument);
  EXPECT_EQ(qvn::testing::read_file(out), "old");
  try {
    _ass_style(qvn::json::parse(R"({"fontSize": "big"})"), 1920, 1080);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'big'");
  }
}

TEST(AssFile, WriteErrorNamesTheFile) {
  qvn::testing::TempDir dir;
  // The parent directory does not exist, and creating a file does not create its directory, so
  // open fails with error 2.
  const std::string out = (dir / "missing" / "a.ass").string();
  try {
    build_ass_file({}, Json(), out);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + out + "'");
  }
}

TEST(AssFile, EscapeAndTimes) {
  EXPECT_EQ(_ass_escape("a\\b{c}d\r\ne"), "a＼b｛c｝d \\Ne");
  // The length is given because building a string from the bare literal would stop at the first
  // NUL and leave just "a".
  EXPECT_EQ(_ass_escape(std::string("a\0b\0", 4)), "ab");
  // 0.125 is exact in binary, a true tie, and goes to the even 0.12; 0.135 has no exact double and
  // comes out as 0.14. 1e12 seconds are 277777777 hours and 2800 seconds, which is 46:40.
  const std::vector<std::pair<double, const char*>> times = {
      {0, "0:00:00.00"},       {3.456, "0:00:03.46"},     {59.996, "0:01:00.00"}, {3599.999, "1:00:00.00"},
      {36000, "10:00:00.00"},  {-1, "0:00:00.00"},        {0.125, "0:00:00.12"},  {0.135, "0:00:00.14"},
      {119.995, "0:02:00.00"}, {1e12, "277777777:46:40.00"}, {-HUGE_VAL, "0:00:00.00"}, {-0.0, "0:00:00.00"}};
  for (auto [t, text] : times) EXPECT_EQ(_fmt_ass_time(t), text) << t;
  EXPECT_EQ(_fmt_ass_time(std::nan("")), "0:00:00.00");
  EXPECT_THROW(_fmt_ass_time(HUGE_VAL), std::invalid_argument);
}

class DisplayProbe : public ::testing::Test {
 protected:
  std::string stand_in(const std::string& json_text) {
    // Each call overwrites probe.json, and the script reads it when it runs, so a script must be
    // used before the next one is made.
    dir_.write("probe.json", json_text);
    return qvn::testing::write_stand_in(dir_.path(), "ffprobe", "cat \"" + (dir_ / "probe.json").string() + "\"")
        .string();
  }
  qvn::testing::TempDir dir_;
};

TEST_F(DisplayProbe, RealRotatedFileSwapsWidthAndHeight) {
  const fs::path plain = qvn::testing::cached_media(
      "subtitle_plain_64x32.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=64x32:rate=10:duration=0.3", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4", "{out}"});
  // Copies the stream without encoding it again, so the coded size stays 64x32 and only the
  // rotation metadata differs from the plain file.
  const fs::path rotated = qvn::testing::cached_media(
      "subtitle_rotated_64x32.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", plain.string(), "-c", "copy",
                                     "-metadata:s:v:0", "rotate=90", "-f", "mp4", "{out}"});
  // Without a second argument the look-up runs the backend's real FFprobe.
  EXPECT_EQ(_probe_display_dimensions(plain.string()), std::make_pair(64, 32));
  EXPECT_EQ(_probe_display_dimensions(rotated.string()), std::make_pair(32, 64));
}

TEST_F(DisplayProbe, RotationEntriesAndFailures) {
  struct Case {
    const char* streams;
    std::pair<int, int> size;
  };
  // A width given as text and a height of 1080.7 are both accepted. Side data of 180 outranks the
  // tag of 90, and 90 survives the unreadable entry after it. "-450.5" is cut to -450, a quarter
  // turn once full turns are removed. NaN counts as no rotation, and the tag "x" then gives 0.
  const std::vector<Case> cases = {
      {R"([{"codec_type": "audio"}, {"codec_type": "video", "width": 1920, "height": 1080,
           "side_data_list": [{"rotation": -90}]}])", {1080, 1920}},
      {R"([{"codec_type": "video", "width": "1920", "height": 1080.7, "tags": {"rotate": "270"}}])", {1080, 1920}},
      {R"([{"codec_type": "video", "width": 1920, "height": 1080, "side_data_list": [{"rotation": 180}],
           "tags": {"rotate": "90"}}])", {1920, 1080}},
      {R"([{"codec_type": "video", "width": 640, "height": 480, "side_data_list": [{"rotation": 45}]}])", {640, 480}},
      {R"([{"codec_type": "video", "width": 640, "height": 480,
           "side_data_list": [{"rotation": 90}, {"rotation": "bad"}, {"x": 1}]}])", {480, 640}},
      {R"([{"codec_type": "video", "width": 640, "height": 480, "side_data_list": [{"rotation": "-450.5"}]}])",
       {480, 640}},
      {R"([{"codec_type": "video", "width": 640, "height": 480, "side_data_list": [{"rotation": NaN}],
           "tags": {"rotate": "x"}}])", {640, 480}},
  };
  for (const Case& c : cases) {
    const std::string exe = stand_in(std::string(R"({"streams": )") + c.streams + "}");
    // in.mp4 need not exist, because the script ignores its arguments.
    EXPECT_EQ(_probe_display_dimensions("in.mp4", exe), c.size) << c.streams;
  }
  // Starts after the good cases, so the lines counted below come from the failures.
  qvn::testing::ConsoleCapture capture;
  // In order: no video stream, a stream without codec_type, a video stream without height, and
  // output that is not JSON.
  for (const char* bad : {R"({"streams": [{"codec_type": "audio"}]})", R"({"streams": [{"width": 1}]})",
                          R"({"streams": [{"codec_type": "video", "width": 10}]})", "not json"}) {
    EXPECT_EQ(_probe_display_dimensions("in.mp4", stand_in(bad)), std::make_pair(1920, 1080)) << bad;
  }
  EXPECT_EQ(_probe_display_dimensions((dir_ / "missing.mp4").string()), std::make_pair(1920, 1080));
  // Here the program itself cannot be started, which must end in the same fallback as a bad answer
  // from it.
  EXPECT_EQ(_probe_display_dimensions("in.mp4", (dir_ / "no-such-ffprobe").string()), std::make_pair(1920, 1080));
  const std::vector<std::string> lines = capture.texts();
  int warnings = 0;
  for (const std::string& l : lines) {
    // The reason in brackets varies, so just the fixed start and end of the line are compared.
    if (l.rfind("[Subtitles] Warning: probe failed (", 0) == 0 && l.ends_with("), assuming 1920x1080")) ++warnings;
  }
  // Four bad outputs, one missing video and one missing program, with one warning for each.
  EXPECT_EQ(warnings, 6);
  EXPECT_GE(capture.flushes(), 6u);
}

}  // namespace
