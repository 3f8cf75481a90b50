#include "vocal/vocal_service.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/media.h"
#include "testing/scoped_env.h"
#include "vocal/vocal_test_util.h"

namespace qvn::vocal {
namespace {

namespace fs = std::filesystem;
using json::Json;

class VocalAction : public ::testing::Test {
 protected:
  Json run_action(const std::optional<std::string>& input, const std::optional<std::string>& output,
                  const std::string& gpu = "True", const std::string& ffmpeg = "ffmpeg") {
    cli::CliOptions args;
    args.action = "vocal_separation";
    args.input = input;
    args.output = output;
    args.vocal_sep_gpu = gpu;
    cli::StartupValues startup;
    startup.ffmpeg_exe = ffmpeg;
    cli::ActionRun run{args, startup, nullptr, nullptr};
    // Drops what earlier runs printed, so the checks after a call see only that call's output.
    capture_.clear();
    return run_vocal_separation_action(run);
  }
  // Returns the keys in iteration order, which lets a test compare their order as well as their
  // names.
  static std::vector<std::string> keys(const Json& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.items()) out.push_back(k);
    return out;
  }

  test::StandinStore store_;
  testing::TempDir dir_;
  testing::ConsoleCapture capture_;
};

TEST_F(VocalAction, ExtractionFailuresLeaveNoEntryBehind) {
  const std::string fake = (fs::path(QVN_BINARY_DIR) / "tools" / "fake_ffmpeg").string();
  const std::string no_audio = "视频文件没有音频轨道，无法进行人声分离。";
  struct Case {
    std::vector<testing::ScopedEnv::Entry> env;
    std::string error;
  };
  // Of 20 error lines the last six, 15 to 20, are kept. Without any error text the message ends
  // after its line feed, and death by signal 9 shows as exit -9.
  const Case cases[] = {
      {{{"FAKE_FFMPEG_STDERR_LINES", "20"}, {"FAKE_FFMPEG_EXIT", "1"}},
       "音频提取失败 (exit 1):\nerror line 15\nerror line 16\nerror line 17\nerror line 18\nerror line 19\nerror line 20"},
      {{{"FAKE_FFMPEG_EXIT", "3"}}, "音频提取失败 (exit 3):\n"},
      {{{"FAKE_FFMPEG_SIGNAL", "9"}}, "音频提取失败 (exit -9):\n"},
      {{{"FAKE_FFMPEG_STDERR", "x\nOutput file #0 does not contain any stream\n"}, {"FAKE_FFMPEG_EXIT", "1"}}, no_audio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::ScopedEnv env(c.env);
    // Without these bytes the folder could be empty merely because nothing was written; with them
    // the check shows that the partial file was removed.
    testing::ScopedEnv partial("FAKE_FFMPEG_OUTPUT_BYTES", "5000");  // written before it fails
    // The clip is never created: its extension alone, in upper case here, sends it to the fake
    // FFmpeg.
    Json r = run_action((dir_ / "clip.MP4").string(), (dir_ / "out").string(), "True", fake);
    EXPECT_EQ(json::dumps(r), json::dumps(Json{{"success", false}, {"error", c.error}}));
    EXPECT_TRUE(fs::is_empty(dir_ / "out" / ".cache"));
    EXPECT_FALSE(capture_.err().empty());  // the failure's trace
  }
  // A real video without sound, through the real FFmpeg.
  Json r = run_action(testing::video_without_audio().string(), (dir_ / "out").string());
  EXPECT_EQ(r["error"], no_audio);
  EXPECT_TRUE(fs::is_empty(dir_ / "out" / ".cache"));
}

TEST_F(VocalAction, GpuOptionWorkingFolderAndResult) {
  // Moves the runtime cache into the test's folder, where runs without an output put their stems.
  testing::ScopedEnv cache("QVN_CACHE_DIR", (dir_ / "runtime-cache").string());
  const std::string long_message = "GPU 未启用，正在使用 CPU 分离人声，长视频耗时较长；可停止后调整设置";
  struct Case {
    std::string gpu;
    bool requested;
  };
  const Case cases[] = {{"True", true}, {"TRUE", true}, {"true", true}, {"false", false}, {"yes", false}, {"1", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpu);
    // Rounds alternate: even ones leave the output out and use the runtime cache, odd ones use
    // out/.cache.
    const bool with_output = n % 2 == 1;
    // A new file each round, 4410 to 4415 frames long, about a tenth of a second at 44100 Hz.
    const fs::path input = test::write_sound(dir_ / ("in" + std::to_string(n) + ".wav"), 44100, 2, 4410 + n,
                                             test::two_sines(44100));
    ++n;
    const std::string output = (dir_ / "out").string();
    Json r = run_action(input.string(), with_output ? std::optional(output) : std::nullopt, c.gpu);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "vocals", "instrumental", "original_audio", "duration_sec",
                                                 "device", "elapsed_sec"}));
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["original_audio"], input.string());
    EXPECT_EQ(r["device"], "CPU");
    const fs::path folder = with_output ? dir_ / "out" / ".cache" : dir_ / "runtime-cache";
    EXPECT_EQ(fs::path(r["vocals"].get<std::string>()).parent_path(), folder);
    EXPECT_TRUE(fs::exists(r["instrumental"].get<std::string>()));
    // The device is CPU in each round, so the first event tells whether the option was read as a
    // GPU request: the long notice if it was, the plain message if not.
    EXPECT_EQ(capture_.partial_events().at(0)["message"], c.requested ? long_message : "正在分离人声");
  }
  Json missing = run_action(std::nullopt, std::nullopt);
  EXPECT_EQ(json::dumps(missing), "{\"success\": false, \"error\": \"no input file given\"}");
  // A working folder that cannot be made fails with the system's own words.
  const std::string file = dir_.write("not-a-folder", "x").string();
  // The output names a regular file, so creating .cache beneath it fails before the sound left by
  // the first round is used.
  Json blocked = run_action((dir_ / "in0.wav").string(), file);
  EXPECT_EQ(blocked["error"], "[Errno 20] Not a directory: '" + file + "/.cache'");
}

}  // namespace
}  // namespace qvn::vocal
