/*
 * Tests the subtitle-only export from two sides. Segment loading and the order of the checks are
 * tested by direct calls, while the rest runs the built backend as a child process and compares
 * the JSON it prints. The fixture gives each of those tests a fresh folder with a sample video and
 * a segment file, and the commands use names relative to it. Failures come back as result objects,
 * so the tests read the object and not the exit status, and afterwards look for leftover files.
 */
#include "render/subtitle_export.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn::render;
using qvn::json::Json;
namespace fs = std::filesystem;

// Returns the exception's text, or an empty string when loading worked.
std::string load_error(const std::string& text) {
  qvn::testing::TempDir dir;
  try {
    _load_segments(dir.write("s.json", text).string());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SubtitleExport, SegmentFiles) {
  qvn::testing::TempDir dir;
  // Each call overwrites the same file, so only the text given counts.
  const auto load = [&](const char* text) { return _load_segments(dir.write("s.json", text).string()); };
  EXPECT_EQ(load(R"([1, {"text": "a"}, "b", {"text": "c"}])"), qvn::json::parse(R"([{"text": "a"}, {"text": "c"}])"));
  // An empty "segments" is passed over in favour of "items".
  EXPECT_EQ(load(R"({"segments": [], "items": [{"text": "i"}]})"), qvn::json::parse(R"([{"text": "i"}])"));
  // With a usable "segments" the other key is not looked at, so its wrong type does no harm.
  EXPECT_EQ(load(R"({"segments": [{"text": "s"}], "items": 3})"), qvn::json::parse(R"([{"text": "s"}])"));
  // All of these end up without a list. The second has a true "segments" that is an object, which
  // is kept and refused, while the third has neither key and becomes null.
  for (const char* text : {R"({"segments": []})", R"({"segments": {"a": 1}})", R"({})", R"("x")", "null"}) {
    EXPECT_EQ(load_error(text), "字幕文件必须包含 segments 数组。") << text;
  }
  // These are lists, but nothing is left once the non-objects are dropped, hence the other
  // message.
  for (const char* text : {"[]", R"([1, "two", null, []])", R"({"items": [3]})"}) {
    EXPECT_EQ(load_error(text), "没有可导出的字幕。") << text;
  }
  EXPECT_NE(load_error("\xEF\xBB\xBF[{\"text\": \"a\"}]"), "");  // a byte-order mark is not skipped
  EXPECT_NE(load_error("[{"), "");
}

// The command line offers only "burn"; other callers may pass any text.
TEST(SubtitleExport, ModeIsCheckedAfterThePaths) {
  qvn::testing::TempDir dir;
  // Need not be a real video, since every call here is refused before anything is copied or
  // encoded.
  const std::string src = dir.write("src.mov", "not really a video").string();
  // The empty list is what stops an accepted mode: it passes the mode and extension checks and
  // then fails on loading.
  const std::string ref = dir.write("s.json", "[]").string();
  const auto error = [&](const std::string& input, const std::string& output, std::optional<std::string> mode) {
    try {
      export_subtitle_video(input, ref, output, mode);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  const std::string out = (dir / "o.mp4").string();
  EXPECT_EQ(error(src, out, "soft"), "仅字幕工作流只支持将翻译字幕烧录到原视频。");
  // The same bad mode as above, yet the path complaint comes first.
  EXPECT_EQ(error(src, src, "soft"), "字幕导出不能覆盖原视频，请选择新的输出文件。");
  EXPECT_EQ(error((dir / "none").string(), out, "soft"), "原视频文件不存在。");
  // Case and surrounding blanks are ignored, and an empty or absent mode means "burn". Getting as
  // far as the segment message proves that the mode was accepted.
  for (std::optional<std::string> accepted : {std::optional<std::string>(" BURN\n"), std::optional<std::string>(""),
                                              std::optional<std::string>()}) {
    EXPECT_EQ(error(src, out, accepted), "没有可导出的字幕。");
  }
  EXPECT_EQ(error(src, (dir / "o.mov").string(), "Burn"), "字幕成片仅支持导出 MP4。");
}

// The built backend, run as the shell runs it.
class ExportBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in the set-up also keeps the test body from running.
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
    fs::copy_file(qvn::testing::black_video_with_pcm_audio(), dir_ / "src.mov");
    // Three segments but two cues, as the blank one is dropped. The last has no end and gets the
    // default two seconds, from 0.5 to 2.5.
    dir_.write("segs.json", R"({"segments": [{"text": "HH", "start": 0, "end": 0.9}, {"text": " "},
                               {"text": "second", "start": 0.5}]})");
  }
  // Puts the fixed action arguments in front of the given ones; entries in env are for the child
  // process.
  qvn::proc::Result run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"--action", "export_subtitle_video", "--json"});
    return qvn::testing::run_backend(args, dir_.path(), env);
  }
  // The one result object the run printed.
  std::string result(const qvn::proc::Result& r) {
    // Without a result the whole output is returned instead, so a failed comparison shows what the
    // backend printed.
    return qvn::testing::envelope_text(r.output).value_or("no result in: " + r.output);
  }
  // Built with the same serializer and key order as a real failure, so the text can be compared
  // exactly.
  std::string failure(const char* error) {
    Json j = Json::object();
    j["success"] = false;
    j["error"] = error;
    return qvn::json::dumps(j);
  }
  fs::path exe_ = qvn::testing::backend_path();
  qvn::testing::TempDir dir_;
};

TEST_F(ExportBinary, BurnsACopyWithAacAudioAndKeepsTheSource) {
  const std::string source_bytes = qvn::testing::read_file(dir_ / "src.mov");
  // The output folder does not exist yet and has to be created. The style's "enabled": false must
  // not stop the burning.
  const qvn::proc::Result r = run({"--input", "src.mov", "--ref", "segs.json", "--output", "new/dir/out.mp4",
                                   "--subtitle_style", R"({"enabled": false, "fontSize": 400})"});
  EXPECT_EQ(r.status, 0);
  // The backend reports resolved paths, so the expected one must be resolved too, in case the
  // temporary folder is reached through a link.
  const fs::path out = fs::canonical(dir_.path()) / "new/dir/out.mp4";
  EXPECT_EQ(result(r), "{\"success\": true, \"output\": \"" + out.string() +
                           "\", \"subtitle_mode\": \"burn\", \"subtitle_count\": 2, \"audio_preserved\": true}");
  EXPECT_NE(r.output.find("\n[Subtitles] Source audio codec is not MP4-compatible; used AAC for this subtitle-only "
                          "export.\n"),
            std::string::npos);
  // Byte for byte, because the burn must only ever touch the copy.
  EXPECT_EQ(qvn::testing::read_file(dir_ / "src.mov"), source_bytes);
  qvn::proc::Options o;
  o.output = qvn::proc::Output::Separate;
  EXPECT_EQ(qvn::proc::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            out.string()},
                           o)
                .output,
            "h264\naac\n");
  // The subtitles are drawn on the black picture.
  const auto frame = qvn::proc::run({"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-frames:v", "1", "-f",
                                     "rawvideo", "-pix_fmt", "gray", "-"},
                                    o);
  int bright = 0;
  for (unsigned char c : frame.output) bright += c > 128;
  EXPECT_GT(bright, 50);
  // Only the video: the working folder was made here and must be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);

  // An existing output is replaced.
  const fs::path existing = dir_.write("old.mp4", "old");
  const qvn::proc::Result again = run({"--input", "src.mov", "--ref", "segs.json", "--output", existing.string()});
  EXPECT_NE(result(again).find("\"success\": true"), std::string::npos) << again.output;
  // The old content was three bytes long, so this size can only come from the new video.
  EXPECT_GT(fs::file_size(existing), 1024u);
}

// A small file system of its own, unmounted again at the end.
class SmallMount {
 public:
  // Mounting usually needs special rights, so a failure is stored for the caller, who can then
  // skip the test, and is not thrown.
  SmallMount(const fs::path& where, std::size_t bytes) : where_(where) {
    fs::create_directories(where);
    const std::string size = fmt::format("size={}", bytes);
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0) {
      mounted_ = true;
    } else {
      // Read straight after the failed call, before another one can change errno.
      error_ = std::strerror(errno);
    }
  }
  ~SmallMount() {
    // A lazy unmount succeeds even while something still has a file open there. It has to happen
    // before the fixture deletes the folder around it.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// An export onto a full disk says so, and the old output stays as it was.
TEST_F(ExportBinary, AFullDiskIsReportedAsSuchAndKeepsTheOldOutput) {
  const std::size_t source_size = fs::file_size(dir_ / "src.mov");
  const fs::path small = dir_ / "small";
  // A local of the test body, so it is unmounted before the fixture's temporary folder is removed.
  // The size is 65536 bytes.
  SmallMount mount(small, 64 * 1024);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << mount.error();
  // More than 131072 bytes against a disk of 65536: the copy beside the output must run out of
  // room, so the export fails before FFmpeg is started.
  ASSERT_GT(source_size, 2 * 64 * 1024u) << "the source must not fit";
  // Small enough to fit, and of a known content that can be compared afterwards.
  const std::string old(5000, 'o');
  dir_.write("small/out.mp4", old);

  const qvn::proc::Result r = run({"--input", "src.mov", "--ref", "segs.json", "--output", (small / "out.mp4").string()});
  // A failed export still ends with 0; success or failure is told by the printed object alone.
  EXPECT_EQ(r.status, 0);
  const Json result = qvn::testing::result_of(r.output);
  ASSERT_TRUE(result.is_object()) << r.output;
  EXPECT_EQ(result["success"], false);
  const std::string error = result.value("error", "");
  // The system's reason for the failed write must reach the user, not a general input or output
  // error.
  EXPECT_NE(error.find("[Errno 28] No space left on device: '"), std::string::npos) << error;
  EXPECT_EQ(error.find("Input/output error"), std::string::npos) << error;
  EXPECT_EQ(qvn::testing::read_file(small / "out.mp4"), old);
  // Besides the old output nothing may remain, not even the partial copy that filled the disk.
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1) << "the working folder is gone";
}

TEST_F(ExportBinary, Refusals) {
  // Two names for the source that both end in .mp4, so only the check for the same file can refuse
  // them: the symbolic link through its resolved path, the hard link through the file itself.
  fs::create_symlink(dir_ / "src.mov", dir_ / "link.mp4");
  fs::create_hard_link(dir_ / "src.mov", dir_ / "hard.mp4");
  // Exists under the right name but is a directory, and so counts as a missing video.
  fs::create_directory(dir_ / "folder.mov");
  dir_.write("empty_segments.json", R"({"segments": []})");
  dir_.write("no_items.json", R"([1, "a"])");
  dir_.write("blank.json", R"([{"text": "  "}, {"start": 1}])");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::string out = "--output";
  // Each case passes every check before the one it is meant to hit, so the messages also fix the
  // order. "O.MP4" gets through the extension check and fails on the segments; "o.mp4." and ".mp4"
  // have no suffix at all. The blank segments with a null style give the style message, since the
  // wrapper looks at the style first. The bad font size passes all the checks of the export and
  // fails only when the subtitles are burned, after the copy was made.
  const std::vector<Case> cases = {
      {{"--input", "missing.mov", "--ref", "segs.json", out, "o.mp4"}, "原视频文件不存在。"},
      {{"--input", "folder.mov", "--ref", "segs.json", out, "o.mp4"}, "原视频文件不存在。"},
      {{"--ref", "segs.json", out, "o.mp4"}, "原视频文件不存在。"},
      {{"--input", "src.mov", "--ref", "missing.json", out, "o.mp4"}, "字幕数据文件不存在。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, "./src.mov"}, "字幕导出不能覆盖原视频，请选择新的输出文件。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, "link.mp4"}, "字幕导出不能覆盖原视频，请选择新的输出文件。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, "hard.mp4"}, "字幕导出不能覆盖原视频，请选择新的输出文件。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, "o.mov", "--subtitle_mode", "burn"}, "字幕成片仅支持导出 MP4。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, "o"}, "字幕成片仅支持导出 MP4。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, ".mp4"}, "字幕成片仅支持导出 MP4。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, "o.mp4."}, "字幕成片仅支持导出 MP4。"},
      {{"--input", "src.mov", "--ref", "empty_segments.json", out, "O.MP4"}, "字幕文件必须包含 segments 数组。"},
      {{"--input", "src.mov", "--ref", "no_items.json", out, "o.mp4"}, "没有可导出的字幕。"},
      {{"--input", "src.mov", "--ref", "blank.json", out, "o.mp4"}, "字幕内容或时间轴为空。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, "o.mp4", "--subtitle_style", "[1]"},
       "字幕样式必须是 JSON 对象。"},
      {{"--input", "src.mov", "--ref", "blank.json", out, "o.mp4", "--subtitle_style", "null"},
       "字幕样式必须是 JSON 对象。"},
      {{"--input", "src.mov", "--ref", "segs.json", out, "o.mp4", "--subtitle_style", R"({"fontSize": "huge"})"},
       "invalid literal for int() with base 10: 'huge'"},
  };
  for (const Case& c : cases) {
    // All cases share one folder, so a file left by one of them would still be there for the check
    // at the end.
    const qvn::proc::Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(result(r), failure(c.error)) << c.args[c.args.size() - 1];
  }
  // The rest of this message is the JSON parser's own wording, so only the start of the object is
  // compared.
  const qvn::proc::Result bad_json = run({"--input", "src.mov", "--ref", "segs.json", out, "o.mp4",
                                          "--subtitle_style", "{oops"});
  EXPECT_EQ(result(bad_json).rfind("{\"success\": false, \"error\": \"", 0), 0u);
  // Nothing was written by any refusal.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // None of the fixture's own files begins with "o", so such a name could only be an output that
    // a refused run left behind.
    EXPECT_EQ(e.path().filename().string().rfind("o", 0) == 0 || e.path().filename() == "O.MP4", false) << e.path();
  }
}

TEST_F(ExportBinary, LongFailureMessagesAreCut) {
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  // The backend finds ffmpeg through PATH, so a link of that name in a folder put first there
  // stands in for the real program. The other tools are still found further along.
  fs::create_symlink(fs::path(QVN_BINARY_DIR) / "tools" / "fake_ffmpeg", tools / "ffmpeg");
  // A single line, so keeping only the last lines of the error output does not shorten it and the
  // cut at 1200 has to.
  const std::string line(5000, 'e');
  const qvn::proc::Result r = run({"--input", "src.mov", "--ref", "segs.json", "--output", "o.mp4"},
                                  {{"PATH", tools.string() + ":" + std::getenv("PATH")},
                                   {"FAKE_FFMPEG_STDERR", line},
                                   {"FAKE_FFMPEG_EXIT", "3"}});
  const std::string head = "字幕烧录失败 (exit 3):\n";
  // The limit counts code points, not bytes: the six Chinese characters take 18 bytes but count as
  // 6. With the rest of the heading that makes 17, which leaves 1183 for the error text.
  const std::string expected = head + std::string(1200 - 17, 'e');  // 17 code points of heading
  EXPECT_EQ(result(r), failure(expected.c_str()));
  // The burn failed before the rename, so no output may appear.
  EXPECT_FALSE(fs::exists(dir_ / "o.mp4"));
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().filename().string().rfind(".qvn-", 0), 0u) << e.path();  // the working folder is gone
  }
}

}  // namespace
