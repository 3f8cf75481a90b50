// The advanced merge end to end: the built backend as the shell runs it, on
// media made with FFmpeg, judged by its output, its files and its children.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "testing/audio.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/processes.h"
#include "testing/rife_fixture.h"
#include "testing/temp_dir.h"

namespace qvn::advanced {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::result_of;

// 4 s of 25 fps picture with a tone: the render resamples it onto 30 fps.
const fs::path& source_video() {
  // The static is set on the first call and every later call returns a reference to the same path.
  // The clip holds 100 frames, while 4 s at 30 fps needs 120, so even the unstretched parts of a
  // render depend on the resampling.
  static const fs::path p = testing::cached_media(
      "advanced-4s-25fps.mp4",
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f",
       "lavfi", "-i", "sine=frequency=220:sample_rate=44100:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "mp4", "{out}"});
  return p;
}

// 30 s of tiny picture, for plans of many chunks.
const fs::path& small_video() {
  // There is no audio input here, unlike in the 25 fps clip, so plans on this video also cover a
  // source without a sound track.
  static const fs::path p = testing::cached_media(
      "advanced-30s-small.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=64x48:rate=30:duration=30", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-pix_fmt", "yuv420p", "-f", "mp4", "{out}"});
  return p;
}

// 12 s of larger picture, so a blended render runs long enough to be killed.
const fs::path& long_video() {
  static const fs::path p = testing::cached_media(
      "advanced-12s-640.mp4",
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=12",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4", "{out}"});
  return p;
}

// What a finished render is held to: the number of frames that really decode, and the nominal rate
// as the fraction FFprobe prints, such as "30/1".
struct Contract {
  std::int64_t frames = -1;
  std::string rate;
};

// -count_frames makes FFprobe decode the stream, so nb_read_frames is what a player would get and
// not what the container's index claims. FFprobe writes that number as a JSON string, hence the
// stoll. With no video stream there is no string to get, and the call throws instead of returning
// a default Contract.
Contract probe_contract(const fs::path& video) {
  proc::Options options;
  options.output = proc::Output::Separate;
  proc::Result r = proc::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames,r_frame_rate", "-of", "json", video.string()},
                             options);
  Json stream = Json::parse(r.output)["streams"][0];
  return {std::stoll(stream["nb_read_frames"].get<std::string>()), stream["r_frame_rate"].get<std::string>()};
}

class AdvancedMergeBinary : public ::testing::Test {
 protected:
  // The cues name these files relative to the test's folder, which is also where the backend runs.
  // At 0.6 s, a.wav exactly fills the first and third slots of segments(), so long.wav alone
  // overruns. A skip returns from here and GoogleTest then leaves out the test body.
  void SetUp() override {
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
    fs::create_directories(dir_ / "tmp");
    testing::trust_rife_standin(dir_ / "rife");  // the stand-in interpolator
    testing::write_pcm16_wav(dir_ / "a.wav", testing::sine(0.6, 500, 0.5, 1), 1);
    testing::write_pcm16_wav(dir_ / "long.wav", testing::sine(2.2, 700, 0.5, 2), 2);
    testing::write_pcm16_wav(dir_ / "bgm.wav", testing::sine(6.0, 150, 0.3, 2), 2);
  }
  // The shell's run; the workspace root is relative to the backend's folder.
  std::map<std::string, std::string> env() const {
    // TMPDIR lies inside the test's folder so that leftovers() sees scratch files as well as those
    // beside the output.
    return {{"TMPDIR", (dir_ / "tmp").string()},
            {"QVN_CACHE_DIR", "cache"},
            {"QVN_RIFE_DIR", (dir_ / "rife").string()}};
  }
  proc::Result run(std::vector<std::string> args) {
    args.push_back("--json");
    return testing::run_backend(args, dir_.path(), env());
  }
  // The stream is a temporary, so the file is flushed and closed at the end of its statement,
  // before a backend can be started on it. Writing the same name again replaces the earlier plan;
  // a test that needs two plans at once passes different names.
  fs::path write_segments(const Json& segments, const char* name = "segments.json") {
    fs::path p = dir_ / name;
    std::ofstream(p) << json::dumps(segments);
    return p;
  }
  // The gaps around the second cue are 0.6 s before and 0.2 s after. Even with both, its room is
  // 0.6 + 0.8 + 0.2 = 1.6 s for 2.2 s of speech, so borrowing silence cannot be enough by itself.
  Json segments() const {
    // The second cue's 2.2 s of speech overruns its 0.8 s slot: borrowed
    // leading silence, micro speed-up and a stretched picture.
    return Json::array({
        {{"start", 0.4}, {"end", 1.0}, {"path", "a.wav"}, {"text", "WWWW MMMM"}},
        {{"start", 1.6}, {"end", 2.4}, {"path", "long.wav"}, {"text", "MMMM WWWW"}},
        {{"start", 2.6}, {"end", 3.2}, {"path", "a.wav"}, {"text", "WWWW"}},
    });
  }
  // Anything a run left behind: job folders, temporaries, scratch folders.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // The walk starts at the test's folder and so goes through tmp and the interpolation
    // workspaces too. rfind(prefix, 0) == 0 tests for a leading prefix. Files a test makes itself
    // must not start with any of these three prefixes, or they count as left behind.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind(".qvn-", 0) == 0 || name.rfind("_", 0) == 0 || name.rfind("job-", 0) == 0) {
        out.push_back(e.path().string());
      }
    }
    // Interpolation's workspace root and registry stay by design; its job
    // folders are caught above.
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
      // Directly under tmp any other name counts, whatever its prefix. An entry that matches both
      // loops is listed twice, which does not matter to callers that ask whether the list is empty
      // and print its first item.
      if (e.path().filename() != "qvn-render-workspaces") out.push_back(e.path().string());
    }
    return out;
  }
  fs::path exe_ = testing::backend_path();
  testing::TempDir dir_;
};

// The preview's frame and sample totals become the expected values for real merges of the same
// cues, so a plan that the renderer rounds or lays out differently shows up as a count mismatch.
TEST_F(AdvancedMergeBinary, RendersExactlyThePlanThePreviewShows) {
  fs::path ref = write_segments(segments());
  auto preview = run({"--action", "render_timeline_preview", "--input", source_video().string(), "--ref",
                      ref.string(), "--strategy", "freeze_frame", "--prepared_cache", "prepared"});
  Json plan = result_of(preview.output);
  ASSERT_EQ(plan["success"], true) << preview.output;
  // Guards the test's premise: without stretched frames the strategies would have nothing to do
  // and the comparison below would prove little.
  ASSERT_GT(plan["stretched_frames"].get<std::int64_t>(), 0) << plan.dump();
  const std::int64_t total_frames = plan["total_frames"];
  const std::int64_t total_samples = plan["total_samples"];

  const std::string style = R"({"enabled": true, "fontSize": 120})";
  struct Case {
    const char* strategy;
    const char* output;
    bool subtitles;
  };
  // The first two cases differ in the subtitles alone, which lets their pictures be compared after
  // the loop. The blended case is held to the totals of a freeze_frame preview: the strategy may
  // change what the stretched frames show, but not how many there are.
  for (const Case& c : {Case{"freeze_frame", "plain.mp4", false}, Case{"freeze_frame", "burned.mp4", true},
                        Case{"frame_blend", "blend.mp4", false}}) {
    std::vector<std::string> args = {"--action",   "merge",   "--input",          source_video().string(),
                                     "--ref",      ref.string(), "--output",      c.output,
                                     "--strategy", c.strategy, "--prepared_cache", "prepared",
                                     "--bgm_path", "bgm.wav"};
    if (c.subtitles) args.insert(args.end(), {"--subtitle_style", style});
    auto r = run(args);
    ASSERT_EQ(result_of(r.output), Json({{"success", true}, {"output", c.output}})) << r.output << r.error;
    // The whole list is compared, so a missing, repeated or reordered mark fails. Burning
    // subtitles adds a log line but no progress step.
    EXPECT_EQ(testing::lines_with_prefix(r.output, "[PROGRESS] "),
              (std::vector<std::string>{"[PROGRESS] 5", "[PROGRESS] 15", "[PROGRESS] 70", "[PROGRESS] 82",
                                        "[PROGRESS] 95", "[PROGRESS] 100"}))
        << c.output;
    EXPECT_EQ(testing::lines_with_prefix(r.output, "[AdvancedMerge] Burning subtitles").size(), c.subtitles ? 1u : 0u);
    EXPECT_EQ(testing::lines_with_prefix(r.output, "Advanced merge complete: ").size(), 1u);
    Contract contract = probe_contract(dir_ / c.output);
    EXPECT_EQ(contract.frames, total_frames) << c.output;
    EXPECT_EQ(contract.rate, "30/1") << c.output;
    // The master track holds exactly total_samples; AAC carries it in
    // whole frames of 1024 samples, so the decoded track ends within one.
    const auto decoded = static_cast<std::int64_t>(testing::decode_audio(dir_ / c.output).size() / 2);
    // For example, 100000 samples need 98 AAC frames, which decode to 100352: at least the total,
    // and below 101024. A track cut short fails the first check, and a whole surplus frame fails
    // the second.
    EXPECT_GE(decoded, total_samples) << c.output;
    EXPECT_LT(decoded, total_samples + 1024) << c.output;
  }
  // The burned copy differs from the plain one where the first cue speaks.
  const double first_line = plan["cues"][0]["audio_start"].get<double>() + 0.2;
  // The difference at 3.9 s is the baseline for what two separate encodes differ by anyway. A
  // baseline of 0.5 demands more than 4 at the cue; the added 2 keeps a baseline near zero from
  // letting tiny noise pass.
  EXPECT_GT(testing::lower_third_difference(dir_ / "plain.mp4", dir_ / "burned.mp4", first_line),
            4 * testing::lower_third_difference(dir_ / "plain.mp4", dir_ / "burned.mp4", 3.9) + 2);
  // GoogleTest evaluates the streamed message when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// "rife" always renders chunk by chunk, as do plans past the single-pass
// limit of 256 chunks; both print the segmented render's progress.
TEST_F(AdvancedMergeBinary, RifeAndLongPlansRenderInSegments) {
  const fs::path& small = small_video();
  testing::write_pcm16_wav(dir_ / "blip.wav", testing::sine(0.08, 800, 0.5, 1), 1);
  Json many = Json::array();
  // Cue i fills 0.1 s from 0.1 + 0.2 * i, so the last one ends at 26.0 s and leaves a tail in the
  // 30 s video. That gives 130 gaps, 130 cues and 1 tail. Each blip lasts 0.08 s and fits its
  // slot, so the chunk count alone pushes this plan over the limit.
  for (int i = 0; i < 130; ++i) {  // gap, cue, gap, cue, ... tail: 261 chunks
    many.push_back({{"start", 0.1 + 0.2 * i}, {"end", 0.2 + 0.2 * i}, {"path", "blip.wav"}});
  }
  struct Case {
    const char* strategy;
    fs::path video;
    Json segments;
    bool limit_line;
  };
  // The two reasons for segments are kept apart: the short "rife" plan must not print the limit
  // line, while the long freeze_frame plan must print it once.
  for (const Case& c : {Case{"rife", source_video(), segments(), false}, Case{"freeze_frame", small, many, true}}) {
    fs::path ref = write_segments(c.segments, "segmented.json");
    auto preview = run({"--action", "render_timeline_preview", "--input", c.video.string(), "--ref", ref.string(),
                        "--strategy", c.strategy});
    Json plan = result_of(preview.output);
    ASSERT_EQ(plan["success"], true) << preview.output;
    auto r = run({"--action", "merge", "--input", c.video.string(), "--ref", ref.string(), "--output", "seg.mp4",
                  "--strategy", c.strategy});
    ASSERT_EQ(result_of(r.output)["success"], true) << c.strategy << r.output;
    std::vector<std::string> limit = testing::lines_with_prefix(r.output, "[Timeline] ");
    std::erase_if(limit, [](const std::string& l) { return l.find("single-pass limit") == std::string::npos; });
    if (c.limit_line) {
      ASSERT_EQ(limit.size(), 1u) << r.output;
      EXPECT_EQ(limit[0], fmt::format("[Timeline] {} chunks exceeds single-pass limit 256; using bounded segmented "
                                      "render.",
                                      plan["chunks"].size()));
    } else {
      EXPECT_TRUE(limit.empty()) << limit.front();
    }
    std::vector<std::string> progress = testing::lines_with_prefix(r.output, "[PROGRESS] ");
    // Two marks are taken from the front and four from the back, so six are needed for the
    // iterators to stay in range and not overlap. Whatever is printed between 15 and 70 is left
    // open, since it may vary with the segments.
    ASSERT_GE(progress.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(progress.begin(), progress.begin() + 2),
              (std::vector<std::string>{"[PROGRESS] 5", "[PROGRESS] 15"}));
    EXPECT_EQ(std::vector<std::string>(progress.end() - 4, progress.end()),
              (std::vector<std::string>{"[PROGRESS] 70", "[PROGRESS] 82", "[PROGRESS] 95", "[PROGRESS] 100"}));
    EXPECT_EQ(probe_contract(dir_ / "seg.mp4").frames, plan["total_frames"].get<std::int64_t>()) << c.strategy;
  }
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// Each case breaks the merge in a different way over an existing destination, and expects a
// reported failure, the old bytes in place and no temporaries.
TEST_F(AdvancedMergeBinary, FailuresLeaveTheDestinationAsItWas) {
  fs::path ref = write_segments(segments());
  std::ofstream(dir_ / "not-audio.mp3") << "this is no audio";
  const fs::path audio_only = testing::cached_media(
      "advanced-audio-only.m4a", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=220:sample_rate=44100:duration=4", "-c:a", "aac", "{out}"});
  // The cue starts at 9 s, past the end of the 4 s source, and has no "end".
  fs::path beyond = write_segments(Json::array({{{"start", 9}, {"path", "a.wav"}}}), "beyond.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error_prefix;
    std::string log_prefix;
  };
  const std::vector<Case> cases = {
      // FFmpeg's long error is cut to its last lines in the result.
      {"mux fails", {"--bgm_path", "not-audio.mp3"}, "", "Advanced merge failed: 最终音画封装失败 (exit "},
      {"no video stream", {"--input", audio_only.string()}, "视频合并异常: 高级合并异常: 无法核验视频帧数: 缺少视频流",
       "Advanced merge failed: 无法核验视频帧数: 缺少视频流"},
      {"every cue beyond the video", {"--ref", beyond.string()},
       "视频合并异常: 高级合并异常: 没有位于视频范围内的有效配音片段", "Advanced merge failed: 没有位于视频范围内"},
  };
  std::ofstream(dir_ / "out.mp4") << "the previous video";
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--action", "merge", "--input", source_video().string(), "--ref", ref.string(),
                                     "--output", "out.mp4", "--strategy", "frame_blend"};
    // The case's options come after the common ones, so a second --input or --ref has to win over
    // the first for the case to test what its name says.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    Json result = result_of(r.output);
    EXPECT_EQ(result["success"], false) << c.name << r.output;
    EXPECT_EQ(result.value("error", "").rfind(c.error_prefix, 0), 0u) << c.name << ": " << result.value("error", "");
    // The prefix for the failed mux stops just before the exit code, so any code is accepted. The
    // count of one also rejects a failure logged twice.
    EXPECT_EQ(testing::lines_with_prefix(r.output, c.log_prefix).size(), 1u) << c.name;
    EXPECT_EQ(testing::read_file(dir_ / "out.mp4"), "the previous video") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name << ": " << leftovers().front();
  }
}

TEST_F(AdvancedMergeBinary, AKilledRenderLeavesNothingTheNextRunKeeps) {
  testing::write_pcm16_wav(dir_ / "slow.wav", testing::sine(6.0, 600, 0.5, 2), 2);
  fs::path ref = write_segments(Json::array({{{"start", 1}, {"end", 2}, {"path", "slow.wav"}, {"text", "x"}},
                                             {{"start", 8}, {"end", 9}, {"path", "a.wav"}}}));
  std::ofstream(dir_ / "out.mp4") << "the previous video";
  std::vector<std::string> argv = {exe_.string(), "--action", "merge",   "--input", long_video().string(),
                                   "--ref",       ref.string(), "--output", "out.mp4", "--strategy",
                                   "frame_blend", "--json"};
  testing::BackgroundOptions options;
  options.cwd = dir_.path().string();
  options.env_overrides = env();
  options.env_overrides["QVN_LOG_DIR"] = (dir_ / "logs").string();
  // Declared outside the block because the child's fate is checked after the backend object is
  // gone.
  pid_t ffmpeg = -1;
  {
    testing::BackgroundProcess backend(argv, options);
    // 15 is the last fixed mark before 70, so the kill lands in the long render stage and not in
    // the preparation before it.
    std::string seen = backend.read_until("[PROGRESS] 15", std::chrono::seconds(120));
    ASSERT_NE(seen.find("[PROGRESS] 15"), std::string::npos) << seen;
    ASSERT_TRUE(testing::eventually(
        [&] {
          for (const auto& [pid, name] : testing::children_of(backend.pid())) {
            if (name == "ffmpeg") ffmpeg = pid;
          }
          return ffmpeg > 0;
        },
        std::chrono::seconds(60)));
    // SIGKILL cannot be caught, so the backend gets no chance to stop its child or delete files.
    // Whatever ends FFmpeg must already be in place when the signal arrives. wait() reports death
    // by signal as the negative signal number.
    backend.signal(SIGKILL);
    EXPECT_EQ(backend.wait(), -SIGKILL);
  }
  // Polled, because the child may outlive its parent for a moment.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(ffmpeg); })) << "FFmpeg died with it";
  EXPECT_EQ(testing::read_file(dir_ / "out.mp4"), "the previous video");

  // The killed run may leave files behind, so leftovers() is not checked until this second run, in
  // the same folder and with the same destination, has finished.
  auto r = run({"--action", "merge", "--input", source_video().string(), "--ref",
                write_segments(segments(), "quick.json").string(), "--output", "out.mp4", "--strategy",
                "freeze_frame"});
  ASSERT_EQ(result_of(r.output)["success"], true) << r.output;
  EXPECT_GT(probe_contract(dir_ / "out.mp4").frames, 0);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// The temporary output takes the destination's name, so the container is
// named outright: an MP4 whatever the destination is called.
TEST_F(AdvancedMergeBinary, ADestinationOfAnyNameGetsAnMp4) {
  fs::path ref = write_segments(segments());
  // FFmpeg normally picks the container from the output's extension: it finds none for "out" and
  // would choose Matroska for "out.mkv".
  for (const char* output : {"out", "out.mkv"}) {
    auto r = run({"--action", "merge", "--input", source_video().string(), "--ref", ref.string(), "--output", output,
                  "--strategy", "freeze_frame"});
    ASSERT_EQ(result_of(r.output), Json({{"success", true}, {"output", output}})) << r.output << r.error;
    proc::Options options;
    options.output = proc::Output::Separate;
    auto format = proc::run({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "default=nw=1:nk=1",
                             (dir_ / output).string()},
                            options);
    // FFprobe names the demuxer, which lists the whole MOV/MP4 family; a Matroska file would give
    // "matroska,webm".
    EXPECT_EQ(format.output, "mov,mp4,m4a,3gp,3g2,mj2\n") << output;
    EXPECT_GT(probe_contract(dir_ / output).frames, 0) << output;
  }
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// Stretched chunks encoded side by side share the profile's thread budget:
// on "compatible" (2 threads) the encoders running at any moment never ask
// for more than 2 threads in all, whatever the number of children.
TEST_F(AdvancedMergeBinary, SideBySideChunksKeepWithinTheProfilesThreads) {
  const fs::path& small = small_video();
  testing::write_pcm16_wav(dir_ / "blip.wav", testing::sine(0.08, 800, 0.5, 1), 1);
  testing::write_pcm16_wav(dir_ / "over.wav", testing::sine(0.35, 600, 0.5, 1), 1);
  Json many = Json::array();
  // The overrunning cues are i = 3, 19, 35 and so on up to 115, eight in all. Each has 0.35 s of
  // sound for a 0.1 s slot with 0.1 s gaps on both sides, so even all of that room is 0.05 s
  // short.
  for (int i = 0; i < 130; ++i) {  // 261 chunks, every 16th cue overrunning its slot
    many.push_back({{"start", 0.1 + 0.2 * i}, {"end", 0.2 + 0.2 * i}, {"path", i % 16 == 3 ? "over.wav" : "blip.wav"}});
  }
  fs::path ref = write_segments(many, "overrun.json");
  const fs::path log = dir_ / "encoders.log";
  // Notes each run's -threads and -filter_threads (1 when absent) as it
  // starts and ends; the interval noted holds the real run.
  testing::write_stand_in(dir_ / "wrap", "ffmpeg",
                          "t=1; f=1; prev=\n"
                          "for a in \"$@\"; do\n"
                          "  [ \"$prev\" = -threads ] && t=$a\n"
                          "  [ \"$prev\" = -filter_threads ] && f=$a\n"
                          "  prev=$a\n"
                          "done\n"
                          "echo \"+ $t $f\" >> '" + log.string() + "'\n" +
                              testing::system_program("ffmpeg") + " \"$@\"; rc=$?\n"
                          "echo \"- $t $f\" >> '" + log.string() + "'\n"
                          "exit $rc");
  // The wrapper's folder comes first, so the backend's lookup of "ffmpeg" finds the wrapper. The
  // script calls the program that system_program gives, since the bare name would lead back to
  // itself. run() has no way to pass this PATH, so the backend is started directly, with --json
  // added by hand.
  auto environment = env();
  environment["PATH"] = (dir_ / "wrap").string() + ":" + std::getenv("PATH");
  std::vector<std::string> args = {"--action", "merge", "--input", small.string(), "--ref", ref.string(),
                                   "--output", "seg.mp4", "--strategy", "freeze_frame", "--performance_profile",
                                   "compatible", "--json"};
  auto r = testing::run_backend(args, dir_.path(), environment);
  ASSERT_EQ(result_of(r.output)["success"], true) << r.output << r.error;
  int threads = 0, filter_threads = 0, most_threads = 0, most_filter_threads = 0, children = 0, most_children = 0;
  // A running sum over the log: "+ 1 1", "+ 1 1", "- 1 1", "- 1 1" takes the threads through 1, 2,
  // 1, 0, a peak of 2. As each noted interval encloses the real run, overlap can be overstated but
  // not missed.
  for (const std::string& line : testing::output_lines(testing::read_file(log))) {
    if (line.empty()) continue;
    std::istringstream in(line.substr(2));
    int t = 0, f = 0;
    in >> t >> f;
    const int sign = line[0] == '+' ? 1 : -1;
    threads += sign * t;
    filter_threads += sign * f;
    children += sign;
    most_threads = std::max(most_threads, threads);
    most_filter_threads = std::max(most_filter_threads, filter_threads);
    most_children = std::max(most_children, children);
  }
  EXPECT_LE(most_children, 2);
  EXPECT_LE(most_threads, 2);
  EXPECT_LE(most_filter_threads, 2);
  // Back at zero, each noted start has its matching end, so the peaks come from a complete log.
  EXPECT_EQ(children, 0);
}

}  // namespace
}  // namespace qvn::advanced
