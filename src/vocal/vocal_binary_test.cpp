// The backend of the stand-in deployment as the shell runs it: the daemon
// over a pipe and the "vocal_separation" action, judged by standard output
// and the files they leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/backend_run.h"
#include "testing/media.h"
#include "testing/temp_dir.h"
#include "vocal/onnx_session.h"
#include "vocal/separation_driver.h"
#include "vocal/stem_audio.h"
#include "vocal/vocal_test_util.h"
#include "vocal/whole_mix_reference.h"

namespace qvn::vocal {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::names_in;
using testing::result_of;

// The first program of that name on PATH.
std::string on_path(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const std::string& dir : text::split_whitespace(text::replace_all(path, ":", " "))) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  }
  return name;
}

// Gives each test its own folder, which serves as the child's working directory and holds its
// models, logs, caches and home. Relative paths in requests and responses therefore resolve
// against dir_.
class VocalBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests can take the program
    // for granted.
    if (!fs::exists(exe_)) GTEST_SKIP() << "the stand-in backend is built only when QVN_DIRS is empty";
    fs::create_directories(dir_ / "models");
    fs::copy_file(test::standin_model(), dir_ / "models" / "vocal_standin.onnx");
    // FFmpeg as the backend finds it, noting every run.
    testing::write_stand_in(dir_ / "bin", "ffmpeg",
                            "echo run >> '" + (dir_ / "ffmpeg-runs").string() + "'\nexec '" + on_path("ffmpeg") +
                                "' \"$@\"");
  }

  // Runs the backend to its end and returns its status and output. A file size limit is inherited
  // by the programs the backend starts, so it can stop FFmpeg as well as the backend itself.
  proc::Result run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                   std::optional<int> file_size_limit_kib = std::nullopt, const std::string& home = "home") {
    // The program goes in before the shell wrapper is put in front, so that "$@" expands to the
    // program and its arguments.
    args.insert(args.begin(), exe_.string());
    if (file_size_limit_kib) {
      // The "_" fills $0, which "$@" leaves out. Because of exec the backend replaces the shell,
      // so a signal that ends it shows in the status directly.
      args.insert(args.begin(), {"bash", "-c", "ulimit -f " + std::to_string(*file_size_limit_kib) + "; exec \"$@\"", "_"});
    }
    // Folders of the test's own where a library might keep state; a
    // telemetry opt-out inherited from outside would hide that it does.
    fs::create_directories(dir_ / "tmp");
    return testing::run_program(args, dir_.path(),
                                {{"HOME", (dir_ / home).string()},
                                 {"XDG_CACHE_HOME", (dir_ / "xdg-cache").string()},
                                 {"TMPDIR", (dir_ / "tmp").string()},
                                 {"ORT_DISABLE_TELEMETRY", ""},
                                 {"QVN_LOG_DIR", (dir_ / "logs").string()},
                                 {"QVN_MODEL_DIR", (dir_ / "models").string()},
                                 {"QVN_CACHE_DIR", (dir_ / "runtime-cache").string()},
                                 {"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")}},
                                std::move(input));
  }

  // The script appends one line per run, so the count is a running total over all backend runs of
  // a test.
  std::size_t ffmpeg_runs() const { return text::splitlines(testing::read_file(dir_ / "ffmpeg-runs")).size(); }
  fs::path wav(const std::string& name, double seconds) {
    return test::write_sound(dir_ / name, 44100, 2, static_cast<std::size_t>(seconds * 44100), test::two_sines(44100));
  }

  fs::path exe_ = fs::path(QVN_BINARY_DIR) / "tools" / "qvn-backend-vocal-standin";
  testing::TempDir dir_;
};

// Feeds eight input lines to one daemon: five requests, a malformed line and two blank ones. Six
// responses must come back in input order, since blank lines are passed over without an answer.
TEST_F(VocalBinary, DaemonServesLineAfterLine) {
  wav("mix.wav", 1.0);
  // Same bytes under another name: the cache hit expected for request 3 cannot rest on the file
  // name.
  fs::copy_file(dir_ / "mix.wav", dir_ / "copy of mix.wav");
  {
    proc::Result r = proc::run({"ffmpeg", "-v", "error", "-i", wav("song.wav", 0.7).string(), (dir_ / "song.m4a").string()});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  // A name that would forge a response if it reached the log raw.
  const std::string forged = "evil\n__QVN_RESP__{\"id\": 99, \"success\": true}.wav";
  wav(forged, 0.3);
  // Serializing escapes the line break in the forged name, so each request stays on one input
  // line.
  auto request = [](Json fields) { return json::dumps(fields) + "\n"; };
  const std::string requests =
      request({{"id", 1}, {"input", "mix.wav"}, {"output_dir", "stems"}}) + "not json\n\n" +
      request({{"id", 2}, {"input", "song.m4a"}, {"output_dir", "stems"}, {"use_gpu", false}}) +
      request({{"id", 3}, {"input", "copy of mix.wav"}, {"output_dir", "stems"}}) + "   \n" +
      request({{"id", 4}, {"input", forged}, {"output_dir", "stems"}}) + request({{"id", 5}, {"output_dir", "stems"}});

  proc::Result r = run({"--action", "vocal_daemon"}, requests);
  EXPECT_EQ(r.status, 0) << r.error;
  const std::vector<std::string> lines = text::splitlines(r.output);
  std::vector<Json> responses;
  std::vector<std::size_t> at;
  // Starts past the end, so a missing start-up line fails the ASSERT_LT below instead of passing
  // unnoticed.
  std::size_t started = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "[VocalDaemon] 启动完成，等待任务...") started = i;
    if (lines[i].starts_with("__QVN_RESP__")) {
      // 12 is the length of the "__QVN_RESP__" prefix.
      responses.push_back(json::parse(lines[i].substr(12)));
      at.push_back(i);
    }
  }
  // Fatal, because fixed indices follow. A forged response reaching the output as a line of its
  // own would raise the count to 7.
  ASSERT_EQ(responses.size(), 6u) << r.output;
  ASSERT_LT(started, at[0]);
  std::vector<std::string> ids;
  // Compared as JSON text so that null, the id answered for the line that does not parse, fits in
  // the same list as the numbers.
  for (const Json& resp : responses) ids.push_back(json::dumps(resp["id"]));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "null", "2", "3", "4", "5"}));

  const Json& first = responses[0];
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["device"], "CPU");
  // Index at[0] - 1 exists because the start-up line was just shown to come before the first
  // response.
  EXPECT_TRUE(lines[at[0] - 1].starts_with("  耗时: "));  // the response is its request's last line
  EXPECT_TRUE(fs::exists(dir_ / first["vocals"].get<std::string>()));
  EXPECT_EQ(responses[1]["error"], "invalid request json: Expecting value at offset 0");
  EXPECT_EQ(responses[2]["success"], true);  // converted with FFmpeg, which left the requests alone
  EXPECT_EQ(responses[3]["device"], "CACHE");
  EXPECT_EQ(responses[3]["vocals"], first["vocals"]);
  EXPECT_EQ(responses[4]["success"], true);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(json::dumps(responses[5]), "{\"id\": 5, \"success\": false, \"error\": \"'input'\"}");
  // The second separation starts after the first answer; events carry ids.
  EXPECT_EQ(lines[at[0] + 1], lines[at[1]]);
  // The malformed line adds nothing to standard output but its response, so request 2's first line
  // follows at once.
  EXPECT_EQ(lines[at[1] + 1], "[VocalSep] 开始人声分离: song.m4a");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[VocalSep] 开始人声分离: " + text::escape_controls(forged)),
            lines.end());
  // Between the start-up line and the first response only request 1 is in progress, so any partial
  // event there must carry its id.
  for (std::size_t i = started; i < at[0]; ++i) {
    if (lines[i].starts_with("[PARTIAL] ")) {
      EXPECT_EQ(json::parse(lines[i].substr(10))["request_id"], 1);
    }
  }
  EXPECT_NE(r.error.find("'input'"), std::string::npos);  // the failure's trace
  // ONNX Runtime kept no device id, usage database or upload queue.
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".cache"));
  EXPECT_FALSE(fs::exists(dir_ / "xdg-cache"));
  // run() creates this folder beforehand, so it has to exist and be empty, which also covers
  // temporaries of the separations themselves.
  EXPECT_EQ(names_in(dir_ / "tmp"), std::vector<std::string>{});
}

// Covers two levels of reuse: the audio track taken from the video, and the stems computed from
// that track. The device field and the FFmpeg run count tell whether work was repeated.
TEST_F(VocalBinary, ActionSeparatesAVideoAndReusesItsAudio) {
  fs::copy_file(testing::video_with_audio(), dir_ / "clip.mp4");
  fs::create_directories(dir_ / "sub");
  // The name hashes the video's full path although the command line gives a relative one, so the
  // backend has to resolve the path before hashing. That is what lets a different spelling find
  // the same entry.
  const std::string entry = "out/.cache/" + crypto::md5_hex((dir_ / "clip.mp4").string()) + ".m4a";

  proc::Result first = run({"--action", "vocal_separation", "--input", "clip.mp4", "--output", "out", "--json"});
  EXPECT_EQ(first.status, 0);
  Json r = result_of(first.output);
  ASSERT_TRUE(r.is_object()) << first.output << first.error;
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["original_audio"], entry);
  EXPECT_EQ(r["device"], "CPU");
  // The stems are keyed by the extracted audio, not by the video.
  EXPECT_EQ(r["vocals"], "out/.cache/" + _get_cache_key((dir_ / entry).string()) + "_vocals.wav");
  EXPECT_TRUE(fs::exists(dir_ / r["instrumental"].get<std::string>()));
  EXPECT_EQ(ffmpeg_runs(), 2u);  // the audio track, then its WAV copy

  // Another spelling of the same path: no FFmpeg at all.
  proc::Result second =
      run({"--action", "vocal_separation", "--input", "sub/../clip.mp4", "--output", "out", "--json"});
  Json again = result_of(second.output);
  EXPECT_EQ(again["device"], "CACHE");
  EXPECT_EQ(again["original_audio"], entry);
  EXPECT_EQ(again["vocals"], r["vocals"]);
  EXPECT_EQ(ffmpeg_runs(), 2u);
}

// The action streams a long-enough loud file through several chunks; its
// stems are byte for byte those of the whole-mix computation.
TEST_F(VocalBinary, ActionStemsEqualTheWholeMixComputation) {
  // The amplitudes add up to at most 0.98, loud but within full scale. The low tone is 180 Hz on
  // the left and 250 Hz on the right, so swapped channels would not compare equal.
  const test::Tone loud = [](int c, std::size_t i) {
    const double t = static_cast<double>(i) / 44100;
    return 0.6 * std::sin(2 * M_PI * (180 + 70 * c) * t) + 0.38 * std::sin(2 * M_PI * 4000 * t);
  };
  // 500000 frames are about 11.3 seconds. The file is already at 44.1 kHz, so the reference below
  // can use the samples as read, with no resampling.
  const fs::path input = test::write_sound(dir_ / "loud.wav", 44100, 2, 500000, loud);
  proc::Result done = run({"--action", "vocal_separation", "--input", "loud.wav", "--output", "out", "--json"});
  Json r = result_of(done.output);
  ASSERT_TRUE(r.is_object()) << done.output << done.error;
  ASSERT_EQ(r["success"], true) << r;

  testing::ConsoleCapture quiet;
  OnnxVocalModel model(test::standin_model(), false, {});
  const Mixture mix = read_mixture(input.string());
  const Stems want = test::whole_mix_reference(mix.left, mix.right, model, ModelParams{});
  // write_stem rounds and clips to 16 bits as the streamed writer does, so whole files can be
  // compared, headers included.
  write_stem((dir_ / "want_vocals.wav").string(), want.vocals);
  write_stem((dir_ / "want_instrumental.wav").string(), want.instrumental);
  EXPECT_EQ(testing::read_file(dir_ / r["vocals"].get<std::string>()), testing::read_file(dir_ / "want_vocals.wav"));
  EXPECT_EQ(testing::read_file(dir_ / r["instrumental"].get<std::string>()),
            testing::read_file(dir_ / "want_instrumental.wav"));
}

// Each case runs twice into the same output folder: first under a file size limit that breaks it
// off, then without one. The second run must do the separation afresh rather than accept anything
// the first one left.
TEST_F(VocalBinary, ARunKilledWhileWritingLeavesNothingThatCountsAsDone) {
  fs::copy_file(testing::video_with_audio(), dir_ / "clip.mp4");
  wav("mix.wav", 1.0);
  struct Case {
    std::string input;
    int limit_kib;  // the file size limit that stops the first run
    std::string outcome;  // its error text's start, or "killed" when the backend itself was stopped
    std::vector<std::string> kept;  // suffixes of the files it may leave under their own names
  };
  // The limits pick the step that fails. 8 KiB stops the extraction of the audio track; 150 KiB
  // lets that finish but stops its WAV copy, so a complete .m4a may stay. For mix.wav the backend
  // itself hits the limit: one second of 16-bit stereo at 44.1 kHz is 176400 bytes, above 150 *
  // 1024 = 153600.
  const Case cases[] = {
      {"clip.mp4", 8, "音频提取失败 (exit -25):", {}},
      {"clip.mp4", 150, "音频转换失败 (exit -25)", {".m4a"}},
      {"mix.wav", 150, "killed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + std::to_string(c.limit_kib));
    // Limit and input together make the folder unique, e.g. out8clip.mp4 and out150clip.mp4, so no
    // case finds another's cache entries.
    const std::string out = "out" + std::to_string(c.limit_kib) + c.input;
    const fs::path cache = dir_ / out / ".cache";
    proc::Result stopped = run({"--action", "vocal_separation", "--input", c.input, "--output", out, "--json"},
                               std::nullopt, c.limit_kib, "home-" + out);
    if (c.outcome == "killed") {
      EXPECT_EQ(stopped.status, -25);  // SIGXFSZ
    } else {
      // When the signal ends FFmpeg instead, the backend lives on and has to report the failure as
      // a normal JSON result.
      Json failed = result_of(stopped.output);
      ASSERT_TRUE(failed.is_object()) << stopped.status << stopped.output << stopped.error;
      EXPECT_TRUE(failed["error"].get<std::string>().starts_with(c.outcome)) << failed;
    }
    for (const std::string& name : names_in(cache)) {
      // A process ended by a signal runs no destructors, so its unfinished output may remain,
      // though only under the temporary name.
      if (name.starts_with(".qvn-")) continue;  // a temporary of the stopped run
      bool expected = false;
      // With an empty kept list this stays false, so any file under a final name fails the case.
      for (const std::string& suffix : c.kept) expected = expected || name.ends_with(suffix);
      EXPECT_TRUE(expected) << name;
    }
    proc::Result done =
        run({"--action", "vocal_separation", "--input", c.input, "--output", out, "--json"}, std::nullopt, std::nullopt, "home-" + out);
    Json r = result_of(done.output);
    ASSERT_TRUE(r.is_object()) << done.output << done.error;
    // "CACHE" here would mean that a leftover of the stopped run had been taken for finished
    // stems.
    EXPECT_EQ(r["device"], "CPU") << r;
    EXPECT_EQ(test::read_sound(dir_ / r["vocals"].get<std::string>()).info.frames,
              test::read_sound(dir_ / r["instrumental"].get<std::string>()).info.frames);
    // The completed run must also have cleared away the temporaries that the stopped one left in
    // this folder.
    for (const std::string& name : names_in(cache)) EXPECT_FALSE(name.starts_with(".qvn-")) << name;
  }
}

}  // namespace
}  // namespace qvn::vocal
