#include "interpolation/rife_interpolation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "advanced/video_contract.h"
#include "interpolation/interpolation_test_util.h"
#include "interpolation/rife_profiles.h"
#include "interpolation/rife_runtime.h"
#include "interpolation/video_probes.h"
#include "testing/backend_run.h"
#include "testing/console_capture.h"
#include "testing/processes.h"
#include "testing/rife_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::interpolation {
namespace {

namespace fs = std::filesystem;

// The source as the renderer hands it over: a normalised 10-frame segment
// with a non-square sample aspect ratio.
fs::path segment() {
  return test::lavfi_clip("rife-segment-10.mp4", "testsrc2=size=64x48:rate=30,setsar=4/3", 10);
}

// The control folder sits beside the runtime tree, not inside it, because an extra file in the
// tree makes the runtime untrusted.
class RifeInterpolation : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "rife";
    testing::trust_rife_standin(root_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(control());
    env_.set(RIFE_DIR_ENV, root_.string());
    env_.set("RIFE_STANDIN_CONTROL", control().string());
    // Keeps the workspaces inside the test's own folder, so jobs() counts no frames from other
    // runs on the machine.
    env_.set("TMPDIR", (dir_ / "tmp").string());
    // The cache lives as long as the process. A profile remembered by an earlier test would come
    // first and upset the expected labels and order.
    _RIFE_PROFILE_CACHE().clear();
  }
  void TearDown() override { _RIFE_PROFILE_CACHE().clear(); }
  fs::path control() const { return dir_ / "control"; }
  // One line steers one interpolator run, in order, and each call replaces the file. With no file
  // at all the run succeeds, which the first test relies on.
  void modes(const std::string& lines) { std::ofstream(control() / "modes") << lines; }
  std::vector<json::Json> calls() const {
    std::vector<json::Json> out;
    for (const auto& line : testing::rife_standin_calls(control())) out.push_back(json::parse(line));
    return out;
  }
  // The job folders left under the temporary folder's workspace root.
  std::vector<std::string> jobs() const { return testing::rife_frame_jobs(dir_ / "tmp"); }
  std::string output() const { return (dir_ / "rendered_00001.mp4").string(); }
  // Returns an empty string when nothing is thrown, which cannot match an expected non-empty
  // prefix, so an unexpected success fails the test too.
  std::string failure(std::int64_t target, const fs::path& source = segment()) {
    try {
      apply_rife_interpolation(source.string(), output(), target);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  testing::TempDir dir_;
  fs::path root_;
  testing::ScopedEnv env_;
};

TEST_F(RifeInterpolation, StretchesToExactlyTheTargetAndPassesEveryCheck) {
  testing::ConsoleCapture console;
  ASSERT_TRUE(apply_rife_interpolation(segment().string(), output(), 25));
  advanced::_assert_exact_video_contract(output(), 25, 30);
  EXPECT_EQ(_probe_video_sar(output()), "4/3");
  EXPECT_NO_THROW(_assert_bt709_color_contract(output()));
  proc::Options o;
  o.output = proc::Output::Separate;
  // The container's time base is read directly, since a frame count and rate can be right on a
  // different timescale.
  auto tb = proc::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base,codec_name",
                       "-of", "csv=p=0", output()}, o);
  EXPECT_EQ(tb.output, "h264,1/30000\n");

  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // The log leaves out the program name, so index 0 is "-i" and index 1 the input folder. Its
  // parent is the workspace, whose random name the expected arguments are built from.
  const std::string work = c[0][1].get<std::string>();
  EXPECT_EQ(json::dumps(c[0]),
            json::dumps(json::Json{"-i", work, "-o", fs::path(work).parent_path().string() + "/frames_out", "-n", "25",
                                   "-j", "1:2:2", "-f", "%08d.png", "-m", (root_ / "rife-v4.6").string()}));
  EXPECT_EQ(fs::path(work).filename(), "frames_in");
  // Two levels up from frames_in is the workspace root, which must lie under the TMPDIR set by the
  // fixture.
  EXPECT_EQ(fs::path(work).parent_path().parent_path(), dir_ / "tmp" / "qvn-render-workspaces");
  EXPECT_TRUE(jobs().empty());

  auto lines = testing::output_lines(console.out());
  EXPECT_EQ(testing::with_prefix(lines, "[RIFE] 精确补帧"), std::vector<std::string>{"[RIFE] 精确补帧: 10 -> 25 frames @ 30/1"});
  // The first profile names no device and is not in UHD mode, which is why neither -g nor -u
  // appears in the arguments above.
  EXPECT_EQ(testing::with_prefix(lines, "[RIFE] 执行配置"),
            std::vector<std::string>{"[RIFE] 执行配置 1/7: 自动 GPU（balanced）, workers=1:2:2"});
  EXPECT_EQ(testing::with_prefix(lines, "[RIFE] 自动"), std::vector<std::string>{"[RIFE] 自动 GPU（balanced） 输出核验通过。"});
  EXPECT_EQ(testing::with_prefix(lines, "[RIFE] 全帧视觉核验 25 帧").size(), 1u);
}

TEST_F(RifeInterpolation, RetryableFailuresMoveToTheNextProfileWhichIsRememberedFirst) {
  // Three kinds of retryable failure in a row: a nonzero exit, a wrong image count and a clip that
  // fails the visual check. The fourth run succeeds.
  modes("vram\nshort\ngrey\nok\n");
  testing::ConsoleCapture console;
  ASSERT_TRUE(apply_rife_interpolation(segment().string(), output(), 20));
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1].back(), "-u");
  // Counted from the end, the arguments are "-g", "0", "-u", so the device is second to last.
  EXPECT_EQ(c[3][c[3].size() - 3], "-g");
  EXPECT_EQ(c[3][c[3].size() - 2], "0");  // the fourth profile: GPU 0
  auto retries = testing::with_prefix(testing::output_lines(console.out()), "[RIFE] 自动 GPU（低显存/UHD）: ");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], "[RIFE] 自动 GPU（低显存/UHD）: 输出帧序列不匹配目标 20，继续尝试其他 RIFE 执行设备。");
  EXPECT_NE(console.out().find("[RIFE] 自动 GPU（balanced）: 进程失败 (exit 1):\n[0 Apple M1] queueC=0[1]\n\n"
                               "vkAllocateMemory failed -2\nout of device memory，继续尝试其他 RIFE 执行设备。\n"),
            std::string::npos);
  EXPECT_NE(console.out().find("[RIFE] GPU 1（低显存/UHD）: RIFE 插值帧异常灰度化: frame=0，继续尝试"), std::string::npos);
  EXPECT_TRUE(jobs().empty());

  // The next clip in this process starts with the profile that worked.
  ASSERT_TRUE(apply_rife_interpolation(segment().string(), output(), 12));
  // The log keeps growing: four runs for the first clip and a single one for the second make five.
  c = calls();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[4][c[4].size() - 2], "0");
  // Still out of 7: the remembered profile moves to the front of the list and is not added to it a
  // second time.
  EXPECT_NE(console.out().find("[RIFE] 执行配置 1/7: GPU 0（低显存/UHD）, workers=1:1:1"), std::string::npos);
}

TEST_F(RifeInterpolation, FatalAndFinalFailuresLeaveNothingBehind) {
  // The calls column tells the two kinds of failure apart: a fatal one stops after 1 run, a
  // retryable one goes through all 7 profiles. After seven failures the message starts at the
  // fourth profile, GPU 0, and ends with the CPU.
  struct Case {
    const char* modes;
    std::size_t calls;
    std::string error;
  } cases[] = {
      {"nospace\n", 1,
       "进程失败 (exit 1):\nencode image " + (dir_ / "tmp").string()},  // checked as a prefix below
      {"fail\nfail\nfail\nfail\nfail\nfail\nfail\n", 7,
       "所有 RIFE 执行配置均失败；未回退帧融合。GPU 0（低显存/UHD）: 进程失败 (exit 3):\nvkCreateInstance failed -9 | "
       "GPU 2（低显存/UHD）: 进程失败 (exit 3):\nvkCreateInstance failed -9 | GPU 3（低显存/UHD）: 进程失败 (exit 3):\n"
       "vkCreateInstance failed -9 | CPU RIFE: 进程失败 (exit 3):\nvkCreateInstance failed -9"},
      {"black\nblack\nblack\nblack\nblack\nblack\nblack\n", 7, "所有 RIFE 执行配置均失败；未回退帧融合。GPU 0（低显存/UHD）: RIFE 插值帧异常黑屏: frame=0 | "},
      // The tree changed between attempts: no second run.
      {"tamper\n", 1, "可信 RIFE 运行时不可用，已拒绝改用其他补帧策略"},
  };
  for (const auto& c : cases) {
    // The log is cleared for each case so that its count starts from zero.
    fs::remove(control() / "calls");
    modes(c.modes);
    // Trust is set up anew because the tampering case changes the tree.
    testing::trust_rife_standin(root_);
    // An old file stands in the way, so the later check proves removal even for runs that never
    // reached encoding.
    std::ofstream(output()) << "left by an earlier run";
    std::string error = failure(20);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(calls().size(), c.calls) << c.modes;
    EXPECT_FALSE(fs::exists(output())) << c.modes;
    EXPECT_TRUE(jobs().empty()) << c.modes;
  }
}

TEST_F(RifeInterpolation, RefusalsBeforeAnyFrameIsWritten) {
  auto one_frame = test::source_clip(1);
  // Marks the output path so the loop can show that a refusal does not delete what was there.
  std::ofstream(output()) << "kept";
  // The cases run in order and build on each other: one unsets the runtime folder, the next sets
  // it again and alters a model file, and the last renews trust before adding a stray file.
  struct Case {
    std::function<void()> prepare;
    std::int64_t target;
    fs::path source;
    std::string error;
  } cases[] = {
      {[] {}, 0, segment(), "RIFE 目标帧数无效"},
      {[] {}, -3, segment(), "RIFE 目标帧数无效"},
      {[] {}, 5, one_frame, "RIFE 至少需要 2 帧输入，实际为 1 帧"},
      {[] {}, 161, segment(), "RIFE 目标过大 (10 -> 161)，拒绝生成海量图片"},
      {[] {}, 18001, segment(), "RIFE 目标过大 (10 -> 18001)，拒绝生成海量图片"},
      {[] {}, 5, dir_ / "missing.mp4", "无法核验视频帧数: "},
      // No trusted runtime is checked before anything else.
      {[&] { env_.set(RIFE_DIR_ENV, std::nullopt); }, 0, segment(), "可信 RIFE 运行时不可用，已拒绝改用其他补帧策略"},
      {[&] {
         env_.set(RIFE_DIR_ENV, root_.string());
         std::ofstream(root_ / "rife-v4.6" / "flownet.bin", std::ios::app) << 'x';
       }, 20, segment(), "可信 RIFE 运行时不可用，已拒绝改用其他补帧策略"},
      {[&] {
         // Renewing trust first undoes the altered model file, so extra.txt alone must cause this
         // refusal.
         testing::trust_rife_standin(root_);
         std::ofstream(root_ / "extra.txt") << 'x';
       }, 20, segment(), "可信 RIFE 运行时不可用，已拒绝改用其他补帧策略"},
  };
  for (const auto& c : cases) {
    c.prepare();
    std::string error = failure(c.target, c.source);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_TRUE(fs::exists(output()));  // untouched before frames exist
  }
  // No log file means the interpolator was not started by any of the cases.
  EXPECT_FALSE(fs::exists(control() / "calls"));
  // 16 x the source is still accepted.
  fs::remove(root_ / "extra.txt");
  // The upper edge of the stretch limit: 10 x 16 = 160 passes where 161 was refused above.
  EXPECT_TRUE(apply_rife_interpolation(segment().string(), output(), 160));
  EXPECT_EQ(advanced::_probe_video_contract(output()).frames, 160);
}

// The stand-in waits after writing its frames; the interpolation runs in a
// program of its own, which the test stops or kills then.
class RifeInterpolationStopped : public RifeInterpolation {
 protected:
  std::unique_ptr<testing::BackgroundProcess> start() {
    modes("hang\nok\n");
    auto p = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{(fs::path(QVN_BINARY_DIR) / "tools" / "rife_apply").string(), segment().string(),
                                 output(), "20"});
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(control() / "hanging"); }, std::chrono::seconds(60)));
    EXPECT_EQ(jobs().size(), 1u);
    return p;
  }
  pid_t standin_pid() const { return std::stoi(testing::read_file(control() / "hanging")); }
};

TEST_F(RifeInterpolationStopped, SigtermRemovesTheFrameFolder) {
  auto p = start();
  const pid_t standin = standin_pid();
  p->signal(SIGTERM);
  // The program handles the signal and exits by itself with 128 + 15 = 143.
  EXPECT_EQ(p->wait(), 128 + SIGTERM);
  EXPECT_TRUE(jobs().empty());
  // The interpolator must end with its parent, or it would go on holding the GPU and writing
  // frames.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(standin); }));
}

TEST_F(RifeInterpolationStopped, AKilledRunsFramesAreSweptByTheNextRun) {
  auto p = start();
  const pid_t standin = standin_pid();
  p->signal(SIGKILL);
  // Negative because the process died from the signal itself; SIGKILL cannot be caught, so no
  // cleanup code ran.
  EXPECT_EQ(p->wait(), -SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(standin); }));
  ASSERT_EQ(jobs().size(), 1u);  // left behind until the next workspace is made
  fs::remove(control() / "hanging");
  // Takes the "ok" line. Making its own workspace is what sweeps the dead run's folder.
  auto next = testing::run_program({(fs::path(QVN_BINARY_DIR) / "tools" / "rife_apply").string(), segment().string(),
                                    output(), "20"},
                                   dir_.path());
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_TRUE(jobs().empty());
}

}  // namespace
}  // namespace qvn::interpolation
