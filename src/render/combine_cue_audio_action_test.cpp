// The "combine_cue_audio" action through the built backend, as the shell runs it.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace qvn::render {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Each test gets a fresh fixture, so its directory starts empty and files from one test cannot
// reach another.
class CombineCueAudioAction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
  }
  // The result object the backend printed.
  Json run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"--action", "combine_cue_audio", "--json"});
    proc::Result r = testing::run_backend(args, dir_.path(), env);
    // A refused job still exits with 0: failure is told by the success field, not by the status.
    EXPECT_EQ(r.status, 0) << r.error;
    return testing::result_of(r.output);
  }
  fs::path exe_ = testing::backend_path();
  testing::TempDir dir_;
};

// The suffix picks the container passed to -f: flac for .flac, wav for anything else.
fs::path make_clip(const std::string& name, const std::string& source) {
  return testing::cached_media(name, {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source,
                                      "-f", name.ends_with(".flac") ? "flac" : "wav", "{out}"});
}

TEST_F(CombineCueAudioAction, ReturnsTheMeasuredLengthAndWritesBothClips) {
  // Relative names, one of them starting with "-".
  fs::copy_file(make_clip("level25-2s-mono.wav", "aevalsrc=0.25:s=44100:d=2"), dir_ / "-a.wav");
  fs::create_directory(dir_ / "clips");
  fs::copy_file(make_clip("level50-1s-stereo.flac", "aevalsrc=0.5|0.5:s=22050:d=1"), dir_ / "clips/b.flac");
  // The second item has its keys the other way round, since their order must not matter.
  dir_.write("items.json", R"([{"path": "-a.wav", "offset": 0}, {"offset": 1.5, "path": "clips/b.flac"}])");
  Json result = run({"--ref", "items.json", "--output", "out/../c.wav"});
  // The later end sets the length: the first clip stops at 2 s, the second at 1.5 + 1 = 2.5 s. The
  // output comes back absolute, with out/.. folded away.
  EXPECT_EQ(json::dumps(result), json::dumps(Json{{"success", true},
                                                  {"output", (fs::canonical(dir_.path()) / "c.wav").string()},
                                                  {"duration", 2.5}}));
  SF_INFO info{};
  SNDFILE* f = sf_open((dir_ / "c.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.frames, 110250);
  std::vector<short> s(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_short(f, s.data(), info.frames);
  sf_close(f);
  // The second clip enters at frame 66150 and the first ends at 88200, so these three frames fall
  // before, inside and after the overlap. 0.25 * 32768 * 0.7071 is 5793 and 0.5 * 32768 is 16384;
  // the plain sum shows that amix does not scale its inputs down.
  EXPECT_NEAR(s[2 * 40000], 5793, 2);          // the mono clip alone, -3 dB on each channel
  EXPECT_NEAR(s[2 * 70000 + 1], 5793 + 16384, 8);  // both (the second resampled from 22.05 kHz)
  EXPECT_NEAR(s[2 * 100000], 16384, 8);          // the second alone
}

TEST_F(CombineCueAudioAction, FailuresAreResults) {
  // Not real audio, but the checks look only at the file's kind and extension, so the job gets as
  // far as FFmpeg.
  dir_.write("a.wav", "x");
  dir_.write("c.wav", "old");
  dir_.write("items.json", R"([{"path": "a.wav", "offset": 0}])");
  fs::create_directory(dir_ / "bin");
  fs::create_symlink(fs::path(QVN_BINARY_DIR) / "tools" / "fake_ffmpeg", dir_ / "bin" / "ffmpeg");
  std::string last8;
  // Of the 30 lines asked of the fake FFmpeg, the error keeps the last 8, 23 to 30.
  for (int i = 23; i <= 30; ++i) last8 += (i > 23 ? "\n" : "") + ("error line " + std::to_string(i));
  Json failed = run({"--ref", "items.json", "--output", "c.wav"},
                    {{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")},
                     {"FAKE_FFMPEG_STDERR_LINES", "30"},
                     {"FAKE_FFMPEG_EXIT", "1"}});
  EXPECT_EQ(json::dumps(failed),
            json::dumps(Json{{"success", false}, {"error", "本地配音合并失败 (FFmpeg 1): " + last8}}));
  // The failed run never commits its temporary, so the old file stays.
  EXPECT_EQ(testing::read_file(dir_ / "c.wav"), "old");

  dir_.write("bad.json", R"([{"path": "a.wav", "offset": true}])");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--ref", "bad.json", "--output", "c.wav"}, "第 1 个配音偏移无效"},
      {{"--output", "c.wav"}, "缺少配音合并清单 (--ref)"},
      {{"--ref", "none.json", "--output", "c.wav"}, "[Errno 2] No such file or directory: 'none.json'"},
      {{"--ref", "items.json"}, "配音合并输出必须是 WAV 文件"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(json::dumps(run(args)), json::dumps(Json{{"success", false}, {"error", error}})) << error;
  }
  dir_.write("broken.json", "[{");
  Json broken = run({"--ref", "broken.json", "--output", "c.wav"});
  EXPECT_EQ(broken["success"], false);
  // Malformed JSON must still give a result with a message; its wording is left open.
  EXPECT_FALSE(broken["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace qvn::render
