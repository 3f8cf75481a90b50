/*
 * Runs _run_ffmpeg_command against two programs: a fake one that writes down its arguments and
 * fails on request, and the installed FFmpeg, which has to produce real media. The fake is steered
 * through environment variables, so a test sets these before it calls the runner and reads the
 * record back afterwards. The expectations cover the options put in front of a command, the text
 * and status of a failure, and options whose value comes from a file.
 */
#include "render/ffmpeg_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "render/render_profiles.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::render {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ScopedEnv;

const std::string fake_ffmpeg = std::string(QVN_BINARY_DIR) + "/tools/fake_ffmpeg";

// Each run of the stand-in as {"cwd", "argv"}.
std::vector<json::Json> recorded(const fs::path& record) {
  std::vector<json::Json> runs;
  std::istringstream in(testing::read_file(record));
  // The record holds one JSON document per line in the order of the runs, so index 0 is the
  // earliest.
  for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
  return runs;
}

Args argv_of(const json::Json& run) { return run["argv"].get<Args>(); }

TEST(FfmpegRunner, AddsTheFixedOptionsAndTheFilterThreadCap) {
  testing::TempDir dir;
  ScopedEnv env(RENDER_PROFILE_ENV, "compatible");
  env.set("FAKE_FFMPEG_RECORD", (dir / "runs").string());
  // Read after the profile is set, so that n comes from the same configuration as the runner's own
  // thread count.
  const std::string n = std::to_string(_render_performance_config().threads);

  _run_ffmpeg_command({"-i", "in.wav", "-filter_complex", "[0:a]anull[o]", "-map", "[o]", "out.wav"}, "混合", {},
                      fake_ffmpeg);
  _run_ffmpeg_command({"-i", "in.wav", "-c:a", "pcm_s16le", "out.wav"}, "转换", dir.path().string(), fake_ffmpeg);
  std::vector<json::Json> runs = recorded(dir / "runs");
  ASSERT_EQ(runs.size(), 2u);
  // The thread caps appear because this command has a filter graph; the second command has none
  // and gets just the three fixed options.
  EXPECT_EQ(argv_of(runs[0]), (Args{"-hide_banner", "-nostdin", "-y", "-filter_threads", n, "-filter_complex_threads",
                                    n, "-i", "in.wav", "-filter_complex", "[0:a]anull[o]", "-map", "[o]", "out.wav"}));
  EXPECT_EQ(runs[0]["cwd"], fs::current_path().string());
  EXPECT_EQ(argv_of(runs[1]), (Args{"-hide_banner", "-nostdin", "-y", "-i", "in.wav", "-c:a", "pcm_s16le", "out.wav"}));
  // canonical() resolves links in the temporary path, since a process may report its working
  // folder in resolved form.
  EXPECT_EQ(runs[1]["cwd"], fs::canonical(dir.path()).string());
}

TEST(FfmpegRunner, FailureCarriesTheLabelAndTheLastTwelveLines) {
  std::string thirty;
  // Of 30 printed lines the last twelve start at 30 - 12 + 1 = 19.
  for (int i = 19; i <= 30; ++i) thirty += "\nerror line " + std::to_string(i);
  struct Case {
    const char* name;
    const char* value;
    const char* exit_status;
    std::string expected;  // the text after "合并失败 (exit "
  };
  // A carriage return ends a line as a newline does, an undecodable byte becomes U+FFFD, and death
  // by signal 9 is reported as status -9. In the fourth row the vertical tab and U+2028 are two
  // breaks in a row, hence the empty line.
  const Case cases[] = {
      {"FAKE_FFMPEG_STDERR_LINES", "30", "1", "1):" + thirty},
      {"FAKE_FFMPEG_STDERR", "", "3", "3):\n"},
      {"FAKE_FFMPEG_STDERR", "frame=1\rframe=2\r\nfatal\n", "1", "1):\nframe=1\nframe=2\nfatal"},
      {"FAKE_FFMPEG_STDERR", "bad \xff byte\x0b\xe2\x80\xa8next", "2", "2):\nbad \xef\xbf\xbd byte\n\nnext"},
      {"FAKE_FFMPEG_SIGNAL", "9", "0", "-9):\n"},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value);
    env.set("FAKE_FFMPEG_EXIT", c.exit_status);
    try {
      _run_ffmpeg_command({"-i", "a.wav", "b.wav"}, "合并", {}, fake_ffmpeg);
      ADD_FAILURE() << "no failure for " << c.value;
    } catch (const FfmpegCommandError& e) {
      EXPECT_EQ(e.what(), "合并失败 (exit " + c.expected) << c.value;
      // stoi stops at the parenthesis, so the expected text also supplies the number: "-9):" gives
      // -9.
      EXPECT_EQ(e.status, std::stoi(c.expected));
    }
  }
  // Status 0 is success whatever FFmpeg printed.
  ScopedEnv env("FAKE_FFMPEG_STDERR", "Error while decoding\n");
  EXPECT_EQ(_run_ffmpeg_command({"x"}, "合并", {}, fake_ffmpeg).error, "Error while decoding\n");
  // A program that cannot be started has no exit status to report, so the process layer's own
  // exception comes through.
  EXPECT_THROW(_run_ffmpeg_command({"x"}, "合并", {}, "/nonexistent/ffmpeg"), proc::SpawnError);
}

TEST(FfmpegRunner, GraphFromAFileRunsOnThisFfmpeg) {
  // FFmpeg 5.1 has no "-/filter_complex": the runner passes the same file
  // as a filter script instead.
  testing::TempDir dir;
  dir.write("graph.txt", "anullsrc=r=8000:cl=mono,atrim=end_sample=800[out]");
  _run_ffmpeg_command({"-/filter_complex", "graph.txt", "-map", "[out]", "-c:a", "pcm_s16le", "o.wav"}, "生成",
                      dir.path().string());
  // 800 mono samples of 2 bytes are 1600 bytes, and the WAV header makes the file larger than
  // that.
  EXPECT_GT(fs::file_size(dir / "o.wav"), 1600u);

  // A build that takes option files gets them unchanged; it is asked once.
  ScopedEnv env("FAKE_FFMPEG_RECORD", (dir / "runs").string());
  for (int i = 0; i < 2; ++i) _run_ffmpeg_command({"-/filter_complex", "graph.txt", "o.wav"}, "生成", {}, fake_ffmpeg);
  std::vector<json::Json> runs = recorded(dir / "runs");
  // Two commands leave three records: the capability check, then both runs.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(json::dumps(runs[0]).find("\"-f\", \"null\""), std::string::npos);
  // Index 7 comes after three fixed options and four thread-cap arguments, so a graph read from a
  // file is capped too.
  EXPECT_EQ(argv_of(runs[2]).at(7), "-/filter_complex");
  EXPECT_TRUE(ffmpeg_reads_option_files(fake_ffmpeg));
  EXPECT_FALSE(ffmpeg_reads_option_files("/nonexistent/ffmpeg"));
}

TEST(FfmpegRunner, KeyFrameTimesFromAFileRunOnThisFfmpeg) {
  // FFmpeg 5.1 has no "-/force_key_frames" either: the file's list is
  // passed inline, and the key frames land exactly on the listed times.
  testing::TempDir dir;
  dir.write("keys.txt", "0,0.300000000,0.533333333");
  // The large -g and the zero scene threshold keep the encoder from adding key frames of its own,
  // so those found come from the list.
  _run_ffmpeg_command({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=1", "-/force_key_frames", "keys.txt",
                       "-c:v", "libx264", "-preset", "ultrafast", "-g", "1000", "-sc_threshold", "0", "o.mp4"},
                      "切片", dir.path().string());
  proc::Options options;
  options.output = proc::Output::Separate;
  proc::Result probe = proc::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "packet=flags", "-of", "csv=p=0", (dir / "o.mp4").string()},
                                 options);
  std::vector<int> keys;
  std::istringstream lines(probe.output);
  int index = 0;
  // The ultrafast preset uses no B-frames, so packets come in display order and the line number is
  // the frame number.
  for (std::string line; std::getline(lines, line); ++index) {
    if (line.find('K') != std::string::npos) keys.push_back(index);
  }
  // At 30 frames a second 0.3 s is frame 9; frame 16, at 16 / 30 s, is the first one not before
  // 0.533333333 s.
  EXPECT_EQ(keys, (std::vector<int>{0, 9, 16}));

  // A build that reads option files gets the option as it was; one that
  // cannot, with a missing file, fails before FFmpeg starts.
  ScopedEnv env("FAKE_FFMPEG_RECORD", (dir / "runs").string());
  _run_ffmpeg_command({"-/force_key_frames", "keys.txt", "o.mp4"}, "切片", {}, fake_ffmpeg);
  // back() passes over the capability check, which is recorded here or not depending on whether an
  // earlier test in the process already asked. Without a filter graph there are no thread caps, so
  // the option sits at index 3.
  EXPECT_EQ(argv_of(recorded(dir / "runs").back()).at(3), "-/force_key_frames");
  EXPECT_THROW(_run_ffmpeg_command({"-/force_key_frames", "missing.txt", "o.mp4"}, "切片", dir.path().string()),
               paths::OsError);
}

}  // namespace
}  // namespace qvn::render
