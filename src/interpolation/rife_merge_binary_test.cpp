// The "rife" merge end to end: the built backend as the shell runs it, with
// the stand-in interpolator installed as a trusted runtime (QVN_RIFE_DIR)
// and steered from a control folder outside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "base/process.h"
#include "interpolation/interpolation_test_util.h"
#include "interpolation/rife_runtime.h"
#include "testing/audio.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/processes.h"
#include "testing/rife_fixture.h"
#include "testing/temp_dir.h"

namespace qvn::interpolation {
namespace {

namespace fs = std::filesystem;
using json::Json;

// 4 s of a moving, colourful picture at 30 fps with a tone.
const fs::path& source_video() {
  // A function-local static, so the media lookup happens once per test process however many tests
  // ask for the clip.
  static const fs::path p = testing::cached_media(
      "rife-merge-4s.mp4",
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=4",
       "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=44100:duration=4", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "mp4", "{out}"});
  return p;
}

// Each test starts the backend as a process of its own, so the remembered profile does not carry
// over from one run to the next and every merge begins with the first profile.
class RifeMergeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test needs to check for the
    // backend itself.
    if (!fs::exists(testing::backend_path())) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(control());
    testing::trust_rife_standin(root());
    // This audio lasts 0.6 s and fits both of its slots, 0.4 to 1.0 and 2.6 to 3.2.
    testing::write_pcm16_wav(dir_ / "a.wav", testing::sine(0.6, 500, 0.5, 1), 1);
    // At 2.2 s this is 1.4 s longer than its slot from 1.6 to 2.4, which gives the merge a reason
    // to stretch the picture. Shortening it could leave the interpolator with nothing to do.
    testing::write_pcm16_wav(dir_ / "long.wav", testing::sine(2.2, 700, 0.5, 2), 2);
    // The audio paths are relative; the files lie beside this list, in the folder that is also the
    // backend's working directory.
    std::ofstream(dir_ / "segments.json") << json::dumps(Json::array({
        {{"start", 0.4}, {"end", 1.0}, {"path", "a.wav"}, {"text", "one"}},
        {{"start", 1.6}, {"end", 2.4}, {"path", "long.wav"}, {"text", "two"}},
        {{"start", 2.6}, {"end", 3.2}, {"path", "a.wav"}, {"text", "three"}},
    }));
  }
  fs::path root() const { return dir_ / "rife"; }
  fs::path control() const { return dir_ / "control"; }
  // The cache folder is relative as well, so it lands in the test's folder, where merge_jobs looks
  // for it.
  std::map<std::string, std::string> env() const {
    return {{"TMPDIR", (dir_ / "tmp").string()},
            {"QVN_CACHE_DIR", "cache"},
            {std::string(RIFE_DIR_ENV), root().string()},
            {"RIFE_STANDIN_CONTROL", control().string()}};
  }
  // The output name is relative on purpose: the result reports it as "out.mp4", while the tests
  // look for the file under the working directory.
  std::vector<std::string> args() const {
    return {"--action", "merge", "--input", source_video().string(), "--ref", (dir_ / "segments.json").string(),
            "--output", "out.mp4", "--strategy", "rife", "--json"};
  }
  proc::Result merge() { return testing::run_backend(args(), dir_.path(), env()); }
  void modes(const std::string& lines) { std::ofstream(control() / "modes") << lines; }
  std::size_t calls() const { return testing::rife_standin_calls(control()).size(); }
  // Frame folders left under the temporary folder's workspace root.
  std::vector<std::string> frame_jobs() const { return testing::rife_frame_jobs(dir_ / "tmp"); }
  // The merge's own render workspaces, under the runtime cache folder.
  std::vector<std::string> merge_jobs() const { return testing::workspace_jobs(dir_ / "cache" / "render-workspaces"); }
  // Asks the backend's own plan for the expected length, so the tests need no fixed number that
  // would change with the planning rules.
  std::int64_t preview_frames() {
    std::vector<std::string> a = {"--action", "render_timeline_preview", "--input", source_video().string(), "--ref",
                                  (dir_ / "segments.json").string(), "--strategy", "rife", "--json"};
    Json plan = testing::result_of(testing::run_backend(a, dir_.path(), env()).output);
    // Guards the premise: a plan without stretched frames would let the merge succeed without the
    // interpolator.
    EXPECT_GT(plan["stretched_frames"].get<std::int64_t>(), 0) << plan.dump();
    return plan["total_frames"].get<std::int64_t>();
  }
  testing::TempDir dir_;
};

TEST_F(RifeMergeBinary, InterpolatesExactFramesAndChecksTheResult) {
  // Planning starts no interpolator, as the count of exactly two runs after the merge confirms.
  const std::int64_t total = preview_frames();
  modes("vram\nok\n");  // the first profile fails and the next one is used
  auto r = merge();
  ASSERT_EQ(testing::result_of(r.output), Json({{"success", true}, {"output", "out.mp4"}})) << r.output << r.error;
  proc::Options o;
  o.output = proc::Output::Separate;
  // With -count_frames the frames are decoded and counted, so the figure does not depend on what
  // the container header claims.
  auto probe = proc::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames,r_frame_rate", "-of", "csv=p=0", (dir_ / "out.mp4").string()},
                         o);
  // The rate comes first here although it was asked for second: ffprobe prints the fields in its
  // own order.
  EXPECT_EQ(probe.output, "30/1," + std::to_string(total) + "\n");
  EXPECT_EQ(calls(), 2u);
  // One line means that one clip was stretched; the retry on the second profile does not print it
  // again.
  EXPECT_EQ(testing::lines_with_prefix(r.output, "[RIFE] 精确补帧: ").size(), 1u);
  EXPECT_EQ(testing::lines_with_prefix(r.output, "[RIFE] 自动 GPU（低显存/UHD） 输出核验通过。").size(), 1u);
  // Once for the interpolated clip, once for the muxed file against the render.
  auto checks = testing::lines_with_prefix(r.output, "[RIFE] 全帧视觉核验 ");
  ASSERT_EQ(checks.size(), 2u);
  // The second check covers the whole film, so it must name the total frame count and not just
  // that of the stretched clip.
  EXPECT_EQ(checks[1].rfind("[RIFE] 全帧视觉核验 " + std::to_string(total) + " 帧: ", 0), 0u);
  EXPECT_NE(r.output.find("，继续尝试其他 RIFE 执行设备。"), std::string::npos);
  auto progress = testing::lines_with_prefix(r.output, "[PROGRESS] ");
  ASSERT_GE(progress.size(), 6u);
  EXPECT_EQ(progress.back(), "[PROGRESS] 100");
  EXPECT_TRUE(frame_jobs().empty());
}

TEST_F(RifeMergeBinary, FailuresEndTheMergeWithoutFallingBack) {
  // Expected runs separate the causes: 1 for a fatal failure, 7 when every profile fails the
  // visual check, 0 when the runtime is refused before it starts. Each message also carries the
  // prefixes added by the outer layers of the merge.
  struct Case {
    std::function<void()> prepare;
    std::string error;
    std::size_t calls;
  } cases[] = {
      {[&] { modes("nospace\n"); }, "视频合并异常: 高级合并异常: 进程失败 (exit 1):\n", 1},
      {[&] { modes("grey\ngrey\ngrey\ngrey\ngrey\ngrey\ngrey\n"); },
       "视频合并异常: 高级合并异常: 所有 RIFE 执行配置均失败；未回退帧融合。GPU 0（低显存/UHD）: RIFE 插值帧异常灰度化: frame=", 7},
      {[&] { std::ofstream(root() / "rife-v4.6" / "flownet.bin", std::ios::app) << 'x'; },
       "视频合并异常: 高级合并异常: 可信 RIFE 运行时不可用，已拒绝改用其他补帧策略", 0},
      {[&] { std::ofstream(root() / "extra.json") << "{}"; }, "视频合并异常: 高级合并异常: 可信 RIFE 运行时不可用，已拒绝改用其他补帧策略", 0},
      {[&] { fs::remove(root() / "rife-v4.6" / "flownet.param"); },
       "视频合并异常: 高级合并异常: 可信 RIFE 运行时不可用，已拒绝改用其他补帧策略", 0},
  };
  for (const auto& c : cases) {
    // The stray file goes before trust is renewed, so that each case begins with an intact tree.
    fs::remove(root() / "extra.json");
    testing::trust_rife_standin(root());
    fs::remove(control() / "calls");
    // Without this the modes of an earlier case would steer the runs of a case that sets none.
    fs::remove(control() / "modes");
    // An empty log is put in place, so a case with no runs reads as zero.
    std::ofstream(control() / "calls");
    c.prepare();
    auto r = merge();
    Json result = testing::result_of(r.output);
    ASSERT_EQ(result["success"], false) << r.output;
    const std::string error = result["error"].get<std::string>();
    // Only the beginning is compared, because the rest holds details such as temporary paths and
    // frame numbers.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(calls(), c.calls) << error;
    // No case may leave a film behind, not even one with the picture unstretched.
    EXPECT_FALSE(fs::exists(dir_ / "out.mp4"));
    EXPECT_TRUE(frame_jobs().empty()) << error;
  }
}

TEST_F(RifeMergeBinary, StoppedOrKilledRunsLeaveNoFrames) {
  // The order matters: the killed run comes last so that its leftovers are still there for the
  // final merge to sweep. The other way round, the SIGTERM run would have swept them already.
  for (int sig : {SIGTERM, SIGKILL}) {
    // The marker of the previous round would end the wait below too early and give the pid of a
    // process that is gone.
    fs::remove(control() / "hanging");
    fs::remove(control() / "calls");
    modes("hang\n");
    std::vector<std::string> argv = {testing::backend_path().string()};
    for (const auto& a : args()) argv.push_back(a);
    testing::BackgroundOptions options;
    options.cwd = dir_.path().string();
    options.env_overrides = env();
    options.env_overrides["QVN_LOG_DIR"] = (dir_ / "logs").string();
    testing::BackgroundProcess backend(argv, options);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(control() / "hanging"); }, std::chrono::seconds(120)));
    const pid_t standin = std::stoi(testing::read_file(control() / "hanging"));
    ASSERT_EQ(frame_jobs().size(), 1u);
    backend.signal(sig);
    backend.read_all();
    // SIGTERM is handled and ends in exit code 143; SIGKILL is reported as the negative signal
    // number, -9.
    EXPECT_EQ(backend.wait(), sig == SIGTERM ? 128 + SIGTERM : -SIGKILL);
    // The interpolator is a child of the backend and must not outlive it in either case.
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(standin); }));
    // Only the handled signal gives the backend a chance to delete its frames; after a kill the
    // one folder stays.
    EXPECT_EQ(frame_jobs().size(), sig == SIGTERM ? 0u : 1u);
    // A stop removes the merge's workspace too; a kill leaves it to the sweep.
    EXPECT_EQ(merge_jobs().size(), sig == SIGTERM ? 0u : 1u);
  }
  // The next run sweeps what the killed one left.
  modes("ok\n");
  // Both kinds of leftovers, the frame folder and the merge's own workspace, must go in this one
  // run.
  auto r = merge();
  ASSERT_EQ(testing::result_of(r.output)["success"], true) << r.output;
  EXPECT_TRUE(frame_jobs().empty());
  EXPECT_TRUE(merge_jobs().empty());
}

TEST_F(RifeMergeBinary, ANamedPipeInTheRuntimeIsRefusedAtOnce) {
  const fs::path param = root() / "rife-v4.6" / "flownet.param";
  fs::remove(param);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The trust check has to refuse the file by its type without waiting on it.
  ASSERT_EQ(::mkfifo(param.c_str(), 0644), 0);
  std::vector<std::string> argv = {testing::backend_path().string()};
  for (const auto& a : args()) argv.push_back(a);
  // The time limit turns a hang into a failed assertion instead of a stuck test run.
  auto r = testing::run_program(argv, dir_.path(), env(), std::nullopt, std::chrono::seconds(120));
  ASSERT_FALSE(r.timed_out) << "the trust check waited on the pipe";
  const Json result = testing::result_of(r.output);
  ASSERT_EQ(result["success"], false) << r.output;
  EXPECT_EQ(result["error"], "视频合并异常: 高级合并异常: 可信 RIFE 运行时不可用，已拒绝改用其他补帧策略");
  EXPECT_EQ(calls(), 0u);
  EXPECT_TRUE(frame_jobs().empty());
}

// An interpolator shipped as a "#!" script runs from its checked file. Its
// manifest differs from the shared one, so the backend runs from a folder
// of its own with that manifest beside it.
TEST_F(RifeMergeBinary, AScriptRuntimeRuns) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::error_code linked;
  // A hard link saves copying the binary but works only within one file system, so a failure falls
  // back to a copy.
  fs::create_hard_link(testing::backend_path(), bin / "qvn-backend", linked);
  if (linked) fs::copy_file(testing::backend_path(), bin / "qvn-backend");
  const fs::path script_root = dir_ / "rife-script";
  // Only installs the files; the manifest has to wait until the executable below has been
  // replaced.
  testing::install_rife_standin(script_root);
  {
    std::ofstream script(script_root / "rife-ncnn-vulkan", std::ios::trunc);
    script << "#!/bin/sh\nexec '" << (fs::path(QVN_BINARY_DIR) / "tools" / "rife_standin").string() << "' \"$@\"\n";
  }
  // Amounts to mode 0755: the owner may do everything, others may read and run it.
  fs::permissions(script_root / "rife-ncnn-vulkan", fs::perms::owner_all | fs::perms::group_read |
                                                        fs::perms::group_exec | fs::perms::others_read |
                                                        fs::perms::others_exec);
  // Written last, since it has to describe the tree as it will be checked. Editing the script
  // after this would make the runtime untrusted.
  testing::write_rife_manifest(script_root, {bin});
  modes("ok\n");
  auto environment = env();
  environment[std::string(RIFE_DIR_ENV)] = script_root.string();
  std::vector<std::string> argv = {(bin / "qvn-backend").string()};
  for (const auto& a : args()) argv.push_back(a);
  // Started by its path in the private folder, because run_backend would use the shared binary and
  // its manifest.
  auto r = testing::run_program(argv, dir_.path(), environment);
  ASSERT_EQ(testing::result_of(r.output), Json({{"success", true}, {"output", "out.mp4"}})) << r.output << r.error;
  EXPECT_EQ(calls(), 1u);
}

// A temporary-folder setting that names no folder falls through to the
// next candidate, as Python's tempfile does.
TEST_F(RifeMergeBinary, AMissingTemporaryFolderSettingFallsThrough) {
  modes("ok\n");
  auto environment = env();
  // TMPDIR is looked at before TEMP, so the bad setting has to come first for the fall-through to
  // be tested.
  environment["TMPDIR"] = (dir_ / "no-such-folder").string();
  environment["TEMP"] = (dir_ / "tmp").string();
  auto r = testing::run_backend(args(), dir_.path(), environment);
  ASSERT_EQ(testing::result_of(r.output), Json({{"success", true}, {"output", "out.mp4"}})) << r.output << r.error;
  // The log names the folder that was chosen, which shows that TEMP was used and not some system
  // default.
  EXPECT_NE(r.output.find("，使用 " + (dir_ / "tmp").string() + "（可用 "), std::string::npos) << r.output;
  EXPECT_TRUE(frame_jobs().empty());
  // A missing folder is passed over, not created.
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

}  // namespace
}  // namespace qvn::interpolation
