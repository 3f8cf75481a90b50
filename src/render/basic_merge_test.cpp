#include "render/basic_merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "render/audio_duration.h"
#include "render/output_replace.h"
#include "render/render_profiles.h"
#include "testing/audio.h"
#include "testing/backend_run.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::render {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::names_in;
using testing::with_prefix;

// The printed texts without the line ends print_line sends on their own.
std::vector<std::string> printed(const testing::ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const std::string& t : console.texts()) {
    if (t != "\n") out.push_back(t);
  }
  return out;
}

// Lists the streams in the order FFprobe reports them. Every entry ends with a space, so expected
// texts need the trailing one too, as in "video:h264 audio:aac ".
std::string stream_codecs(const fs::path& media) {
  Json probe = probe_media(media.string());
  std::string out;
  for (const Json& s : probe["streams"]) out += s["codec_type"].get<std::string>() + ":" + s["codec_name"].get<std::string>() + " ";
  return out;
}

// dir_ has to stay ahead of the paths: they are built from it, and members are initialised in
// declaration order. Output and temporaries have separate folders, so a test can demand exactly
// one file in the first and none in the second.
class BasicMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    fs::create_directories(out_dir_);
    env_.set("TMPDIR", tmp_.string());
    env_.set(RENDER_PROFILE_ENV, std::nullopt);
    testing::write_pcm16_wav(cue_, testing::sine(0.4, 600, 0.5, 1, 22050), 1, 22050);
  }
  // With the default spacing the cues overlap heavily: cues(3) starts them at 0, 0.04 and 0.08 s,
  // each with a slot of 0.5 s and all sharing one file.
  Json cues(std::size_t n, double spacing = 0.04) const {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      list.push_back({{"start", static_cast<double>(i) * spacing}, {"duration", 0.5}, {"path", cue_.string()}});
    }
    return list;
  }
  bool merge(const Json& segments, const MergeOptions& options = {}, std::string video = {}) {
    if (video.empty()) video = testing::video_with_audio().string();
    return merge_audios_to_video(video, segments, output_.string(), options);
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path out_dir_ = dir_ / "out";
  fs::path output_ = out_dir_ / "final.mkv";
  fs::path cue_ = dir_ / "cue.wav";
};

// An empty list must end with false and its own message, whatever the strategy, while a
// handed-over merge fails inside the advanced renderer and gets both error prefixes. In either
// case the profile variable must come back as it was, set or unset.
TEST_F(BasicMerge, EmptyListAndHandOverKeepTheProfileScoped) {
  struct Case {
    const char* name;
    Json segments;
    std::string strategy;
    std::optional<std::string> before;
  };
  std::vector<Case> cases = {
      {"empty list, even for rife", Json::array(), "rife", std::nullopt},
      {"empty object", Json::object(), "auto_speedup", "compatible"},
      {"hand-over", cues(1), "frame_blend", std::nullopt},
      {"hand-over of an unknown strategy", cues(1), "sideways", "fast"},
  };
  testing::video_with_audio();  // made while FFmpeg can still be found
  for (const Case& c : cases) {
    env_.set(RENDER_PROFILE_ENV, c.before);
    env_.set("PATH", (dir_ / "no-tools").string());  // nothing may run
    testing::ConsoleCapture console;
    MergeOptions options;
    options.strategy = c.strategy;
    options.performance_profile = " FAST ";
    if (c.segments.empty()) {
      EXPECT_FALSE(merge(c.segments, options)) << c.name;
      EXPECT_EQ(printed(console).back(), "No audio segments provided.") << c.name;
    } else {
      try {
        merge(c.segments, options);
        ADD_FAILURE() << c.name << ": the advanced renderer without FFprobe must fail";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("视频合并异常: 高级合并异常: ", 0), 0u) << e.what();
        EXPECT_EQ(with_prefix(console.texts(), "[AdvancedMerge] Starting with strategy: " + c.strategy).size(), 1u)
            << c.name;
        EXPECT_EQ(with_prefix(console.texts(), "Error merging video: ").size(), 1u) << c.name;
      }
    }
    EXPECT_EQ(with_prefix(console.texts(), "[Render] profile=fast, threads=").size(), 1u) << c.name;
    const char* after = std::getenv(RENDER_PROFILE_ENV);
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.before) << c.name;
  }
}

TEST_F(BasicMerge, ProfileIsSetWhileTheMergeRuns) {
  // An FFprobe that notes the profile it sees and fails: the merge ends
  // there with false.
  fs::path seen = dir_ / "seen.txt";
  testing::write_stand_in(dir_ / "bin", "ffprobe",
                          "printf '%s' \"$QVN_RENDER_PERFORMANCE_PROFILE\" > '" + seen.string() + "'\nexit 1");
  env_.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  testing::ConsoleCapture console;
  MergeOptions options;
  options.performance_profile = "Compatible";
  EXPECT_FALSE(merge(cues(1), options));
  EXPECT_EQ(testing::read_file(seen), "compatible");
  EXPECT_EQ(with_prefix(console.texts(), "Error probing video duration: "),
            std::vector<std::string>{"Error probing video duration: ffprobe error (see stderr output for detail)"});
  EXPECT_EQ(std::getenv(RENDER_PROFILE_ENV), nullptr);
}

// Stereo 16-bit sound at 44100 Hz takes 176400 bytes a second, so 24400 s needs 4304160000 bytes,
// just above 4 GiB (4294967296). The first duration is a JSON string, the form FFprobe prints, the
// second a number.
TEST_F(BasicMerge, LengthsAWavMixCannotHoldAreRefused) {
  // A 16-bit stereo WAV ends near 6.76 hours: a longer mix would come out
  // cut short (and a huge length would not even fit a frame count).
  for (const char* duration : {"\"24400\"", "1e300"}) {
    testing::write_stand_in(dir_ / "bin", "ffprobe",
                            std::string("echo '{\"format\": {\"duration\": ") + duration + "}, \"streams\": []}'");
    env_.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    std::ofstream(output_) << "old output";
    testing::ConsoleCapture console;
    try {
      merge(cues(1));
      ADD_FAILURE() << duration << ": the merge must refuse";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("视频合并异常: ") + MIX_TOO_LONG_MESSAGE) << duration;
    }
    EXPECT_TRUE(with_prefix(console.texts(), "[Mixer] Initialized buffer").empty()) << duration;
    EXPECT_EQ(testing::read_file(output_), "old output");
    EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{"final.mkv"});
    EXPECT_TRUE(fs::is_empty(tmp_)) << duration;
  }
}

// Three cues cover the lenient paths: a start of -3 is moved to 0, the text "1.25" is read as a
// number, and a missing file costs only its own cue. The sound is then measured in windows where
// known sources play: cues from 0 to 0.4 s and from 1.25 to 1.65 s, background from 0 to 1 s.
TEST_F(BasicMerge, MixesCuesAndBackgroundIntoAnMp4) {
  testing::write_pcm16_wav(dir_ / "bgm.wav", testing::sine(1.0, 150, 0.2, 2), 2);
  Json segments = Json::array({
      {{"start", -3}, {"duration", 0.5}, {"path", cue_.string()}},
      {{"start", "1.25"}, {"duration", 0.5}, {"path", cue_.string()}},
      {{"start", 1.9}, {"duration", 0.5}, {"path", (dir_ / "missing.wav").string()}},
  });
  std::ofstream(output_) << "old output";
  testing::ConsoleCapture console;
  MergeOptions options;
  options.bgm_path = (dir_ / "bgm.wav").string();
  ASSERT_TRUE(merge(segments, options));
  auto texts = printed(console);
  EXPECT_EQ(with_prefix(texts, "[Mixer] Initialized buffer: "),
            std::vector<std::string>{"[Mixer] Initialized buffer: 2.00s (88201 samples)"});
  EXPECT_EQ(with_prefix(texts, "[Mixer] Processing segment "),
            (std::vector<std::string>{"[Mixer] Processing segment 0: " + cue_.string() + " (Start: 0.0s)",
                                      "[Mixer] Processing segment 1: " + cue_.string() + " (Start: 1.25s)"}));
  EXPECT_EQ(with_prefix(texts, "[Mixer] Error preparing segment 2: ").size(), 1u);
  EXPECT_EQ(with_prefix(texts, "[Mixer] Mixing BGM track: "),
            std::vector<std::string>{"[Mixer] Mixing BGM track: " + (dir_ / "bgm.wav").string() + " (volume: 0.3)"});
  EXPECT_EQ(with_prefix(texts, "[Mixer] BGM mixed: "), std::vector<std::string>{"[Mixer] BGM mixed: 1.00s"});
  EXPECT_EQ(with_prefix(texts, "[PROGRESS] "),
            (std::vector<std::string>{"[PROGRESS] 30", "[PROGRESS] 50", "[PROGRESS] 100"}))
      << "45 x (index of the batch's last prepared cue + 1) / 3";
  EXPECT_EQ(texts.back(), "Final video saved to " + output_.string());

  // An MP4 under the .mkv name: the picture copied, the mix as AAC.
  Json probe = probe_media(output_.string());
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  EXPECT_EQ(stream_codecs(output_), "video:h264 audio:aac ");
  std::vector<float> audio = testing::decode_audio(output_);
  EXPECT_GT(testing::rms(audio, 2, 0.05, 0.3), 0.2) << "the first cue";
  EXPECT_GT(testing::rms(audio, 2, 1.3, 1.55), 0.2) << "the second cue";
  // A sine of amplitude 0.2 at volume 0.3 peaks at 0.06, an RMS near 0.042, which lies between the
  // two bounds.
  double background_only = testing::rms(audio, 2, 0.6, 0.95);
  EXPECT_GT(background_only, 0.03);
  EXPECT_LT(background_only, 0.1);
  EXPECT_LT(testing::rms(audio, 2, 1.05, 1.2), 0.01) << "after the track ends, before the cue";
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(fs::is_empty(tmp_)) << names_in(tmp_).front();
  EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{"final.mkv"});
}

// A background that cannot be used costs only the track, and the merge still returns true. A
// missing file or an empty path is passed over without a line; an existing file is announced first
// and then warned about.
TEST_F(BasicMerge, BackgroundFailuresSkipTheTrack) {
  std::ofstream(dir_ / "notes.txt") << "not audio";
  struct Case {
    const char* name;
    std::optional<std::string> bgm;
    double volume;
    std::string warning;  // empty: no background lines at all
  };
  // The case with a NaN volume uses the same unreadable file as the first, yet its warning is
  // about the volume, so the volume is checked before a decoding failure can be reported.
  std::vector<Case> cases = {
      {"not media", (dir_ / "notes.txt").string(), 0.3,
       "[Mixer] Warning: BGM mixing failed, skipping: ffmpeg error (see stderr output for detail)"},
      {"volume not a number", (dir_ / "notes.txt").string(), std::nan(""),
       "[Mixer] Warning: BGM mixing failed, skipping: volume nan is not a number"},
      {"missing file", (dir_ / "none.wav").string(), 0.3, ""},
      {"empty path", std::string(), 0.3, ""},
  };
  for (const Case& c : cases) {
    testing::ConsoleCapture console;
    MergeOptions options;
    options.bgm_path = c.bgm;
    options.bgm_volume = c.volume;
    ASSERT_TRUE(merge(cues(1), options)) << c.name;
    auto warnings = with_prefix(console.texts(), "[Mixer] Warning: BGM");
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.name;
    EXPECT_EQ(with_prefix(console.texts(), "[Mixer] Mixing BGM").size(), c.warning.empty() ? 0u : 1u) << c.name;
    EXPECT_TRUE(with_prefix(console.texts(), "[Mixer] BGM mixed").empty()) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << c.name;
  }
}

// The progress values show batches of 16 cues: 45 x 16 / 40 = 18, 45 x 32 / 40 = 36, and 45 once
// all 40 are prepared. The same list runs with and without speed-up to compare one long cue.
TEST_F(BasicMerge, ProgressPerBatchAndNoSpeedUpWithoutStrategy) {
  testing::write_pcm16_wav(dir_ / "long.wav", testing::sine(1.0, 500, 0.5, 2), 2);
  Json segments = cues(40);
  // A 1 s sound in a 0.3 s slot: sped up it is over before 0.5 s, at its own speed it still plays
  // at 0.9 s.
  segments[0] = {{"start", 0.0}, {"duration", 0.3}, {"path", (dir_ / "long.wav").string()}};
  // The other 39 cues pile up at 1.6 s, outside the window measured below. If their sum triggers
  // the limiter, samples up to 0.9 stay unchanged, so the long cue is not turned down with them.
  for (std::size_t i = 1; i < 40; ++i) segments[i]["start"] = 1.6;
  for (std::string strategy : {"auto_speedup", ""}) {
    testing::ConsoleCapture console;
    MergeOptions options;
    options.strategy = strategy;
    ASSERT_TRUE(merge(segments, options));
    EXPECT_EQ(with_prefix(console.texts(), "[PROGRESS] "),
              (std::vector<std::string>{"[PROGRESS] 18", "[PROGRESS] 36", "[PROGRESS] 45", "[PROGRESS] 50",
                                        "[PROGRESS] 100"}));
    std::vector<float> audio = testing::decode_audio(output_);
    double tail = testing::rms(audio, 2, 0.5, 0.9);
    if (strategy.empty()) EXPECT_GT(tail, 0.2) << "the cue plays at its own speed";
    else EXPECT_LT(tail, 0.01) << "the cue is sped up into its slot";
  }
}

// A WAV has a duration to probe, so the merge gets through the mixing and fails only at the mux.
// The surviving old output shows that a failed mux does not touch the file already in place.
TEST_F(BasicMerge, FailedMuxLeavesTheOldOutputAndNoTemporaries) {
  std::ofstream(output_) << "old output";
  // A source without a picture: the plain mux has no video stream to map.
  testing::write_pcm16_wav(dir_ / "audio-only.wav", testing::sine(2.0, 200, 0.3, 2), 2);
  testing::ConsoleCapture console;
  try {
    merge(cues(2), {}, (dir_ / "audio-only.wav").string());
    ADD_FAILURE() << "the mux must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "视频合并异常: ffmpeg error (see stderr output for detail)");
  }
  EXPECT_EQ(with_prefix(console.texts(), "Error merging video: "),
            std::vector<std::string>{"Error merging video: ffmpeg error (see stderr output for detail)"});
  EXPECT_EQ(testing::read_file(output_), "old output");
  EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{"final.mkv"});
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// The program that PATH names now, before a test puts a stand-in first.
std::string on_path(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH"));
  for (std::string d; std::getline(dirs, d, ':');) {
    if (::access((fs::path(d) / name).c_str(), X_OK) == 0) return (fs::path(d) / name).string();
  }
  return name;
}

// Burning needs both an enabled style and text that is not blank; otherwise the video packets must
// have the same checksum as the source's, which shows that no encode took place.
TEST_F(BasicMerge, SubtitlesAreBurnedOnlyWhenEnabledWithText) {
  struct Case {
    const char* name;
    Json style;
    bool texts;
    bool burned;
  };
  std::vector<Case> cases = {
      {"enabled with texts", {{"enabled", true}, {"fontSize", 160}}, true, true},
      {"enabled, blank texts", {{"enabled", true}}, false, false},
      {"disabled", {{"enabled", false}}, true, false},
  };
  const fs::path source = testing::video_with_audio();
  for (const Case& c : cases) {
    Json segments = Json::array({{{"start", 0.2}, {"end", 1.0}, {"path", cue_.string()},
                                  {"text", c.texts ? "WWWW MMMM" : "  "}}});
    testing::ConsoleCapture console;
    MergeOptions options;
    options.subtitle_style = c.style;
    ASSERT_TRUE(merge(segments, options)) << c.name;
    EXPECT_EQ(stream_codecs(output_), "video:h264 audio:aac ") << c.name;
    if (c.burned) {
      EXPECT_EQ(with_prefix(printed(console), "[Subtitles] Canvas "),
                std::vector<std::string>{"[Subtitles] Canvas 320x240"});
      // The text is up from 0.2 to 1.0 s, so 0.5 s shows it and 1.5 s does not. The second value
      // measures what encoding alone changes, and the factor and offset keep that noise from
      // passing as text.
      double with_text = testing::lower_third_difference(source, output_, 0.5);
      double without = testing::lower_third_difference(source, output_, 1.5);
      EXPECT_GT(with_text, 4 * without + 2) << c.name << ": " << with_text << " vs " << without;
    } else {
      EXPECT_EQ(testing::video_packets_md5(output_), testing::video_packets_md5(source)) << c.name << ": the picture is copied";
    }
    EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{"final.mkv"}) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << c.name;
  }
}

TEST_F(BasicMerge, FailedSubtitleEncodeLeavesNothingBehind) {
  const std::string ffmpeg = on_path("ffmpeg");
  // Only a call with the argument -vf fails, the one that burns the subtitles; every other call
  // reaches the real program, so the work before it succeeds.
  testing::write_stand_in(dir_ / "bin", "ffmpeg",
                          "for a in \"$@\"; do [ \"$a\" = -vf ] && { echo 'ass filter broke' >&2; exit 3; }; done\n"
                          "exec '" + ffmpeg + "' \"$@\"");
  env_.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  std::ofstream(output_) << "old output";
  Json segments = Json::array({{{"start", 0.2}, {"end", 1.0}, {"path", cue_.string()}, {"text", "words"}}});
  MergeOptions options;
  // The number 1 counts as enabled, like true.
  options.subtitle_style = {{"enabled", 1}};
  testing::ConsoleCapture console;
  try {
    merge(segments, options);
    ADD_FAILURE() << "the encode must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "视频合并异常: 自动加速字幕与音频合并失败 (exit 3):\nass filter broke");
  }
  EXPECT_EQ(testing::read_file(output_), "old output");
  EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{"final.mkv"});
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A rename that keeps failing with EBUSY must use up the retries and then give the busy message
// without the usual prefix.
TEST_F(BasicMerge, BusyOutputGivesTheBusyMessageAlone) {
  std::ofstream(output_) << "old output";
  FakeClock clock;
  MergeOptions options;
  options.clock = &clock;
  options.rename = [](const std::string&, const std::string&) { return EBUSY; };
  testing::ConsoleCapture console;
  try {
    merge(cues(1), options);
    ADD_FAILURE() << "the output stays busy";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), OUTPUT_FILE_BUSY_MESSAGE);
  }
  EXPECT_EQ(with_prefix(printed(console), "[Mixer] Output file busy, retrying (").size(), 6u);
  // The fake clock starts at 1000, and each wait is half a second longer than the one before: 0.5
  // + 1 + 1.5 + 2 + 2.5 + 3 = 10.5 s, none of it spent in real time.
  EXPECT_DOUBLE_EQ(clock.monotonic() - 1000.0, 0.5 * (1 + 2 + 3 + 4 + 5 + 6));
  EXPECT_EQ(testing::read_file(output_), "old output");
  EXPECT_EQ(names_in(out_dir_), std::vector<std::string>{"final.mkv"});
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
}  // namespace qvn::render
