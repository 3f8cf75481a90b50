/*
 * Tests the path of a dubbed cue from the segment list to its converted WAV. The pure parts
 * (filter chains, command text and its quoted length) are compared with literal values, while the
 * conversion tests run a real FFmpeg on short tones made on the spot. A wrapper script in front of
 * FFmpeg logs its runs, which shows how a group was split. The MixerBatches fixture moves the
 * temporary folder into a directory of its own so that batch folders can be counted. A batch's
 * files last only until the next request, so they are examined before next() is called again.
 */
#include "render/mixer_prep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "render/sound_file.h"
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
using testing::with_prefix;

std::size_t count_lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// FFmpeg that notes each run's arguments, one line per run.
class CountingFfmpeg {
 public:
  explicit CountingFfmpeg(const testing::TempDir& dir)
      : log_(dir / "runs.log"),
        exe_(testing::write_stand_in(dir / "bin", "ffmpeg",
                                     "printf '%s\\n' \"$*\" >> '" + log_.string() + "'\nexec ffmpeg \"$@\"")) {}
  std::string exe() const { return exe_.string(); }
  // The log appears with the first run, so a missing file means 0 runs. Tests that count in rounds
  // delete it between them.
  std::size_t runs() const { return fs::exists(log_) ? count_lines(log_) : 0; }
  std::string log() const { return testing::read_file(log_); }

 private:
  // Must stay declared before exe_, whose initializer builds the script text from this path.
  fs::path log_;
  fs::path exe_;
};

// Sets just the slot and the measured length, the two fields the speed-up cases vary; index,
// source and prepared keep their defaults.
PreparedCue cue_with(std::optional<Json> target, std::optional<double> actual) {
  PreparedCue c;
  c.target = std::move(target);
  c.actual = actual;
  return c;
}

TEST(MixerPrep, SpeedUpChains) {
  struct Case {
    const char* name;
    PreparedCue cue;
    std::vector<std::string> chain;
  };
  // The factor is actual / target, split into stages of at most 2.0: 5.0 / 2.0 = 2.5 gives 2.0 x
  // 1.25, and 2.11 / 2.0 gives 1.055. The 0.1 s limit is exclusive and sensitive to rounding: as
  // doubles, 2.1 - 2.0 is slightly more than 0.1, while 2.0 + 0.1 equals 2.1, so comparing the
  // difference would break that case. A slot of 20.0 with 20.15 of speech overruns by 0.15 s, but
  // its factor of 1.0075 is within 1 % of 1.0 and leaves no stage.
  std::vector<Case> cases = {
      {"twice as long", cue_with(2.0, 4.0), {"atempo=2.0"}},
      {"2.5 times", cue_with(2.0, 5.0), {"atempo=2.0", "atempo=1.25"}},
      {"four times", cue_with(2.0, 8.0), {"atempo=2.0", "atempo=2.0"}},
      {"just over", cue_with(2.0, 2.11), {"atempo=1.055"}},
      {"exactly 0.1 s over", cue_with(2.0, 2.1), {}},
      {"within 1 %", cue_with(20.0, 20.15), {}},
      {"not measured", cue_with(2.0, std::nullopt), {}},
      {"measured as 0", cue_with(2.0, 0.0), {}},
      {"no slot", cue_with(0.0, 5.0), {}},
      {"negative slot", cue_with(-4.0, 5.0), {}},
      {"slot as text, not measured", cue_with(Json("2"), std::nullopt), {}},
      {"speed-up off", cue_with(std::nullopt, std::nullopt), {}},
      {"integer slot", cue_with(Json(3), 7.5), {"atempo=2.0", "atempo=1.25"}},
  };
  for (const Case& c : cases) EXPECT_EQ(speedup_chain(c.cue), c.chain) << c.name;
  // Text or an array as the slot is an error only once there is a measured length to compare it
  // with; the table above has the same text slot passing unmeasured.
  EXPECT_THROW(speedup_chain(cue_with(Json("2"), 5.0)), std::runtime_error);
  EXPECT_THROW(speedup_chain(cue_with(Json::array({2}), 5.0)), std::runtime_error);

  // Slowing down peels off 0.5 stages until the rest is in range: 0.3 = 0.5 x 0.6 and 0.1 = 0.5 x
  // 0.5 x 0.5 x 0.8. Exact comparison works because dividing by 0.5 only doubles the value and
  // adds no rounding.
  EXPECT_EQ(atempo_stages(0.3, true), (std::vector<double>{0.5, 0.6}));
  EXPECT_EQ(atempo_stages(0.1, true), (std::vector<double>{0.5, 0.5, 0.5, 0.8}));
  EXPECT_EQ(atempo_stages(1.005, true), std::vector<double>{});
  // Neither infinity nor 0 can be reduced to a finite product of stages, so both are refused.
  EXPECT_THROW(atempo_stages(std::numeric_limits<double>::infinity(), false), std::invalid_argument);
  EXPECT_THROW(atempo_stages(0.0, true), std::invalid_argument);
}

TEST(MixerPrep, CommandLineLengthQuotesAsWindowsDoes) {
  struct Case {
    std::vector<std::string> argv;
    std::size_t units;
  };
  // One space is counted between arguments, so ffmpeg and -y give 6 + 1 + 2 = 9. Quotes are added
  // only for blanks, tabs and empty arguments. In the quoted case with a trailing backslash, 4
  // characters, 1 doubled backslash and 2 quotes make 7.
  std::vector<Case> cases = {
      {{"ffmpeg", "-y"}, 9},
      {{"a b"}, 5},            // quoted
      {{"a\tb"}, 5},
      {{""}, 2},               // empty: a pair of quotes
      {{"a\"b"}, 4},           // a\"b
      {{"a\\\"b"}, 6},         // a\\\"b: the backslash before a quote doubles
      {{"a\\\\b"}, 4},         // backslashes elsewhere stay
      {{"a\\"}, 2},            // unquoted: a trailing backslash stays single
      {{"a b\\"}, 7},          // quoted: it doubles before the closing quote
      {{"日本語"}, 3},
      {{"😀"}, 2},            // beyond the BMP: two units
      {{"x", "\xff\xfe"}, 4},  // undecodable bytes: one unit each
  };
  for (const Case& c : cases) EXPECT_EQ(_command_line_length(c.argv), c.units) << c.argv.back();
}

// The indexes 17 and 3 differ from the positions 0 and 1 and run in the opposite order, so a -map
// built from the index would show up here. The first cue has no slot or length and gets no -af;
// the second needs 5.0 / 2.0 = 2.5 and gets two stages. The relative source gains "./", which
// keeps text before a colon in a name from being read as a protocol.
TEST(MixerPrep, CommandMapsByInputPositionAndNamesFilesByIndex) {
  PreparedCue a;
  a.index = 17;
  a.source = "/in/a.wav";
  a.prepared = "/b/cue-17.wav";
  PreparedCue b;
  b.index = 3;
  b.source = "rel.mp3";
  b.prepared = "/b/cue-3.wav";
  b.target = 2.0;
  b.actual = 5.0;
  std::vector<std::string> expected = {
      "FF", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-filter_threads", "1",
      "-filter_complex_threads", "1", "-threads", "1", "-i", "/in/a.wav", "-threads", "1", "-i", "./rel.mp3",
      "-map", "0:a:0", "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", "-threads", "1", "/b/cue-17.wav",
      "-map", "1:a:0", "-af", "atempo=2.0,atempo=1.25", "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le",
      "-threads", "1", "/b/cue-3.wav"};
  EXPECT_EQ(_mixer_audio_command({a, b}, 44100, "FF"), expected);
}

TEST(MixerPrep, MeasuresFromHeadersOrByProbe) {
  testing::TempDir dir;
  // 12345 frames of two samples each. The length must come out as exactly frames / rate, which a
  // rounded, printed duration would not give.
  testing::write_pcm16_wav(dir / "odd.wav", std::vector<float>(12345 * 2, 0.1f), 2, 22050);
  EXPECT_EQ(_mixer_audio_duration((dir / "odd.wav").string()), 12345.0 / 22050.0);
  // MP3 is not among the formats read from the header, so this goes through FFprobe. The tolerance
  // leaves room for the padding that MP3 adds, as it stores whole frames.
  auto mp3 = testing::cached_media("half-second.mp3", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
                                                       "-i", "sine=duration=0.5", "-f", "mp3", "{out}"});
  std::optional<double> probed = _mixer_audio_duration(mp3.string());
  ASSERT_TRUE(probed);
  EXPECT_NEAR(*probed, 0.5, 0.06);
  testing::ConsoleCapture console;
  // A missing file fails both ways of measuring: the result is nullopt, with one printed line
  // instead of an exception.
  EXPECT_EQ(_mixer_audio_duration((dir / "missing.wav").string()), std::nullopt);
  EXPECT_EQ(with_prefix(console.texts(), "Error probing audio: ").size(), 1u);
}

// Shared setup for the tests that convert. dir_ is declared first because tone_ is built from it,
// and because it then outlives the other members.
class MixerBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    // Batch folders are created under TMPDIR, so with a private one scratch() sees this test's
    // folders and nothing else.
    tmp_.set("TMPDIR", (dir_ / "tmp").string());
    fs::create_directories(dir_ / "tmp");
    // 0.05 s at 22050 Hz is 1102.5 samples, stored as 1102 mono frames. Rate and channel count
    // both differ from the mix, so a conversion has to change both.
    testing::write_pcm16_wav(tone_, testing::sine(0.05, 440, 0.5, 1, 22050), 1, 22050);
  }
  std::vector<fs::path> scratch() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) out.push_back(e.path());
    return out;
  }
  // The slot of 29 s is far longer than the tone, so these cues never need speeding up.
  Json segment(Json start, std::optional<std::string> path = std::nullopt) const {
    Json s = {{"start", std::move(start)}, {"duration", 29}};
    s["path"] = path.value_or(tone_.string());
    return s;
  }
  testing::TempDir dir_;
  testing::ScopedEnv tmp_;
  fs::path tone_ = dir_ / "tone.wav";
};

TEST_F(MixerBatches, BatchesOfSixteenWithTheStartTest) {
  CountingFfmpeg ffmpeg(dir_);
  Json segments = Json::array();
  for (int i = 0; i < 40; ++i) segments.push_back(segment(1.0));
  segments[0]["start"] = -3;
  segments[1]["start"] = " 2.5 ";
  // The start test compares frames and not seconds: 10.0 s x 44100 = 441000 is the last frame of a
  // 441001-frame mix, while 10.1 s is frame 445410 and lies beyond it.
  segments[2]["start"] = 10.0;   // frame 441000 < 441001: kept
  segments[3]["start"] = 10.1;   // left out
  // The start test comes before the path is read; in the other order this segment would make the
  // sequence throw.
  segments[4] = {{"start", 11}};  // no path, but never read
  segments[20]["start"] = nullptr;

  testing::ConsoleCapture console;
  MixerAudioBatches batches(segments, 44100, 441001, true, ffmpeg.exe());
  std::vector<std::vector<std::size_t>> indexes;
  std::vector<std::string> previous;
  while (auto batch = batches.next()) {
    // Checked right after next() returned the following batch, when the old files must already be
    // gone.
    for (const std::string& p : previous) EXPECT_FALSE(fs::exists(p)) << "the previous batch is gone";
    previous.clear();
    indexes.emplace_back();
    for (const PreparedCue& c : *batch) {
      indexes.back().push_back(c.index);
      // The cue points at the caller's own element, so the list must not be resized or replaced
      // while batches are in use.
      EXPECT_EQ(&segments[c.index], c.segment);
      EXPECT_EQ(fs::path(c.prepared).filename(), "cue-" + std::to_string(c.index) + ".wav");
      SoundReader converted(c.prepared);
      EXPECT_EQ(converted.sample_rate(), 44100);
      EXPECT_EQ(converted.channels(), 2);
      EXPECT_EQ((converted.major_format()), SF_FORMAT_WAV);
      EXPECT_EQ(*c.actual, 1102.0 / 22050.0);
      EXPECT_EQ(*c.target, 29.0);
      previous.push_back(c.prepared);
    }
  }
  ASSERT_EQ(indexes.size(), 3u);
  // Batches are cut by index before cues are left out: 0-15 loses segments 3 and 4 and keeps 14,
  // and the gap is not filled from the next sixteen. The rest are 16-31 with 16 cues and 32-39
  // with 8.
  EXPECT_EQ(indexes[0].size(), 14u);
  EXPECT_EQ(indexes[0].front(), 0u);
  EXPECT_EQ(indexes[0][2], 2u);
  EXPECT_EQ(indexes[0][3], 5u);
  EXPECT_EQ(indexes[1].size(), 16u);
  EXPECT_EQ(indexes[2].size(), 8u);
  EXPECT_EQ(with_prefix(console.texts(), "[Mixer] Preparing audio "),
            (std::vector<std::string>{"[Mixer] Preparing audio 1-16/40", "[Mixer] Preparing audio 17-32/40",
                                      "[Mixer] Preparing audio 33-40/40"}));
  EXPECT_EQ(with_prefix(console.texts(), "[Mixer] Warning: "),
            (std::vector<std::string>{"[Mixer] Warning: Segment 3 starts after video ends. Skipping.",
                                      "[Mixer] Warning: Segment 4 starts after video ends. Skipping."}));
  EXPECT_EQ(ffmpeg.runs(), 3u);
  EXPECT_TRUE(scratch().empty()) << "no batch folder after the last batch";
}

TEST_F(MixerBatches, EmptyBatchRunsNothingAndAbandonedSequenceCleansUp) {
  CountingFfmpeg ffmpeg(dir_);
  Json segments = Json::array();
  // Segment 16 is alone in the second batch and starts after the end of the mix, at 10 s.
  for (int i = 0; i < 17; ++i) segments.push_back(segment(i == 16 ? 99.0 : 0.5));
  testing::ConsoleCapture console;
  {
    MixerAudioBatches batches(segments, 44100, 441001, false, ffmpeg.exe());
    EXPECT_EQ(batches.next()->size(), 16u);
    EXPECT_EQ(scratch().size(), 1u);
    // An empty batch is not the end of the sequence. A caller must stop at nullopt and not at an
    // empty vector, or it would lose later cues.
    EXPECT_TRUE(batches.next()->empty());
    EXPECT_FALSE(batches.next());
  }
  EXPECT_EQ(with_prefix(console.texts(), "[Mixer] Preparing audio ").back(), "[Mixer] Preparing audio 17-17/17");
  EXPECT_EQ(ffmpeg.runs(), 1u);
  {
    MixerAudioBatches batches(segments, 44100, 441001, false, ffmpeg.exe());
    ASSERT_TRUE(batches.next());
    EXPECT_EQ(scratch().size(), 1u);
  }
  EXPECT_TRUE(scratch().empty()) << "an abandoned sequence removes its batch folder";
}

TEST_F(MixerBatches, SpeedUpOnlyWhenAligned) {
  testing::write_pcm16_wav(dir_ / "long.wav", testing::sine(1.0, 300, 0.5, 2), 2);
  Json segments = Json::array({{{"start", 0}, {"duration", 0.5}, {"path", (dir_ / "long.wav").string()}}});
  for (bool align : {true, false}) {
    CountingFfmpeg ffmpeg(dir_);
    // The length of a WAV is read from its header, so a program name that does not exist does no
    // harm here.
    MixerAudioBatches batches(segments, 44100, 441001, align, ffmpeg.exe(), "no-ffprobe-needed");
    auto batch = batches.next();
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(batch->front().actual.has_value(), align);
    SoundReader converted(batch->front().prepared);
    // 1.0 s of speech in a 0.5 s slot gives a factor of 2.0 and 0.5 s of output; without alignment
    // it keeps its full second.
    EXPECT_NEAR(static_cast<double>(converted.frames()) / 44100, align ? 0.5 : 1.0, 0.01) << align;
    EXPECT_EQ(ffmpeg.log().find("atempo=2.0") != std::string::npos, align);
    // The next round's wrapper logs to the same path, so an atempo left from this round would be
    // found again.
    fs::remove(dir_ / "runs.log");
  }
}

TEST_F(MixerBatches, BadCueIsIsolatedByHalving) {
  CountingFfmpeg ffmpeg(dir_);
  std::ofstream(dir_ / "bad.wav") << "not audio";
  Json segments = Json::array();
  for (int i = 0; i < 16; ++i) segments.push_back(segment(0.5, i == 5 ? (dir_ / "bad.wav").string() : tone_.string()));
  testing::ConsoleCapture console;
  MixerAudioBatches batches(segments, 44100, 441001, false, ffmpeg.exe());
  auto batch = batches.next();
  ASSERT_EQ(batch->size(), 15u);
  for (const PreparedCue& c : *batch) EXPECT_NE(c.index, 5u);
  // The runs are 0-15, 0-7, 0-3, 4-7, 4-5, 4, 5, 6-7 and 8-15: five groups or cues without the bad
  // one succeed, and four that contain it fail. Only the failure of the single cue is reported as
  // an error.
  EXPECT_EQ(ffmpeg.runs(), 9u);
  auto errors = with_prefix(console.texts(), "[Mixer] Error preparing segment ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[Mixer] Error preparing segment 5: ", 0), 0u) << errors[0];
}

TEST_F(MixerBatches, LongCommandIsSplitWithoutRunningIt) {
  // 16 sources in one deep folder, sized so the whole command is exactly
  // the limit; one more character splits it.
  fs::path deep = dir_ / "src";
  // Five levels of 250 characters make each source path long enough for 16 of them to approach the
  // limit, while each single name stays within the usual 255-byte limit of a file system.
  for (int i = 0; i < 5; ++i) deep /= std::string(250, static_cast<char>('a' + i));
  auto items_for = [&](std::size_t folder_len, std::size_t last_name_len) {
    std::vector<PreparedCue> items;
    for (std::size_t i = 0; i < 16; ++i) {
      PreparedCue c;
      c.index = i;
      std::string name = i == 15 ? std::string(last_name_len, 'z') : "c" + std::to_string(i);
      c.source = (deep / std::string(folder_len, 'f') / name).string();
      c.prepared = (dir_ / "out" / ("cue-" + std::to_string(i) + ".wav")).string();
      items.push_back(c);
    }
    return items;
  };
  CountingFfmpeg ffmpeg(dir_);
  auto length = [&](std::size_t f, std::size_t n) {
    return _command_line_length(_mixer_audio_command(items_for(f, n), 44100, ffmpeg.exe()));
  };
  // One more character in the folder name lengthens all 16 sources, so the command grows in steps
  // of 16. The last file name then takes up the remaining 0 to 15 units to hit the limit exactly.
  std::size_t folder = 1;
  while (folder < 250 && length(folder + 1, 1) <= _MIXER_AUDIO_COMMAND_LIMIT) ++folder;
  // Shows that the loop stopped at the command limit and not at its own bound on the folder name.
  ASSERT_LT(folder, 250u);
  std::size_t name = 1 + (_MIXER_AUDIO_COMMAND_LIMIT - length(folder, 1));
  ASSERT_EQ(length(folder, name), _MIXER_AUDIO_COMMAND_LIMIT);
  fs::create_directories(dir_ / "out");
  for (std::size_t extra : {0, 1}) {
    auto items = items_for(folder, name + extra);
    for (const PreparedCue& c : items) {
      fs::create_directories(fs::path(c.source).parent_path());
      // In the second round only the last name is new; the other links already exist, and creating
      // them again would throw.
      if (!fs::exists(c.source)) fs::create_symlink(tone_, c.source);
    }
    EXPECT_EQ(_prepare_mixer_audio_group(items, 44100, ffmpeg.exe()).size(), 16u);
    // At the limit one run takes all 16 cues. One unit above it the group is halved before
    // anything is started, so the log shows two runs of 8 and no failed attempt.
    EXPECT_EQ(ffmpeg.runs(), extra ? 2u : 1u) << "length " << length(folder, name + extra);
    fs::remove(dir_ / "runs.log");
  }
}

TEST_F(MixerBatches, MalformedSegmentsFailTheSequence) {
  struct Case {
    const char* name;
    Json segment;
    bool align;
  };
  // The path x does not exist, but a failed conversion would only leave the cue out, so these
  // exceptions come from reading the segment. The start "1" is fine for placement, where numeric
  // text is read, yet end - start does not accept it. Apart from the last case alignment is off,
  // so the slot is worked out even when no speed-up is wanted.
  std::vector<Case> cases = {
      {"not an object", Json::array({1}), false},
      {"start is text but no number", {{"start", "soon"}, {"end", 2}, {"path", "x"}}, false},
      {"no duration and a null end", {{"start", 1}, {"end", nullptr}, {"path", "x"}}, false},
      {"no duration and a text start", {{"start", "1"}, {"end", 3}, {"path", "x"}}, false},
      {"no path", {{"start", 1}, {"end", 3}}, false},
      {"slot as text while measured", {{"start", 0}, {"duration", "2"}, {"path", tone_.string()}}, true},
  };
  for (const Case& c : cases) {
    Json segments = Json::array({c.segment});
    MixerAudioBatches batches(segments, 44100, 441001, c.align);
    EXPECT_THROW(batches.next(), std::runtime_error) << c.name;
  }
  EXPECT_TRUE(scratch().empty());
  // duration 0 falls back to end - start.
  Json slot_list = Json::array({{{"start", 4}, {"end", 6}, {"duration", 0}, {"path", tone_.string()}}});
  MixerAudioBatches slot(slot_list, 44100, 441001, true);
  // 6 - 4 = 2, since a duration of 0 counts as not given.
  EXPECT_EQ(*slot.next()->front().target, 2);
  // The same slot as text passes when nothing is measured.
  Json text_slot = Json::array({{{"start", 0}, {"duration", "2"}, {"path", tone_.string()}}});
  MixerAudioBatches lenient(text_slot, 44100, 441001, false);
  EXPECT_EQ(lenient.next()->size(), 1u);
}

TEST(AlignAudio, StretchesToTheTarget) {
  testing::TempDir dir;
  testing::write_pcm16_wav(dir / "in.wav", testing::sine(2.0, 300, 0.5, 1), 1);
  testing::ConsoleCapture console;
  // 2.0 s into 0.4 s is a factor of 5, beyond a single stage: 2.0 x 2.0 x 1.25. The slow case
  // below is 2.0 / 5.0 = 0.4, or 0.5 x 0.8.
  ASSERT_TRUE(align_audio((dir / "in.wav").string(), (dir / "out.wav").string(), 0.4));
  EXPECT_NEAR(*_mixer_audio_duration((dir / "out.wav").string()), 0.4, 0.02);
  ASSERT_TRUE(align_audio((dir / "in.wav").string(), (dir / "slow.wav").string(), 5.0));
  EXPECT_NEAR(*_mixer_audio_duration((dir / "slow.wav").string()), 5.0, 0.05);
  EXPECT_FALSE(align_audio((dir / "in.wav").string(), (dir / "x.wav").string(), 0.0));
  EXPECT_FALSE(align_audio((dir / "none.wav").string(), (dir / "x.wav").string(), 1.0));
  auto texts = console.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Target duration must be positive."), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Could not determine input audio duration."), texts.end());
  // Both refusals happen without leaving an output file behind.
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

}  // namespace
}  // namespace qvn::render
