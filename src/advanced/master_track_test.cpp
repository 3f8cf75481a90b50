/*
 * Builds small float WAV files and plans by hand, renders the master track and reads it back
 * through libsndfile to compare it sample by sample. Every file holds one constant level, so the
 * expected track can be computed from the plan alone. Further tests cover the refusals and their
 * exact messages, the RF64 threshold as pure arithmetic, and the subtitle events. No test writes a
 * file large enough to need RF64.
 */
#include "advanced/master_track.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "render/sound_file.h"
#include "testing/audio.h"
#include "testing/errors.h"
#include "testing/temp_dir.h"
#include "timeline/render_timeline.h"

namespace qvn::advanced {
namespace {

namespace fs = std::filesystem;
using timeline::PlannedCue;
using timeline::TimelinePlan;

using testing::error_of;

// The defaults are the stereo 44100 Hz format the tests' plans require, so a test passes channels
// or rate only to provoke a format refusal.
void write_float_wav(const fs::path& path, std::int64_t frames, float value, int channels = 2, int rate = 44100) {
  testing::write_float_wav(path, std::vector<float>(static_cast<std::size_t>(frames * channels), value), channels, rate);
}

struct Master {
  SF_INFO info{};
  std::vector<std::int16_t> samples;  // interleaved stereo
};

Master read_master(const fs::path& path) {
  Master m;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &m.info);
  // A file that cannot be opened gives zero frames and no samples, which the callers' frame and
  // size checks then report.
  if (!f) return m;
  m.samples.resize(static_cast<std::size_t>(m.info.frames * m.info.channels));
  // The readf call counts frames, while the buffer is sized in samples, which is frames times
  // channels.
  sf_readf_short(f, m.samples.data(), m.info.frames);
  sf_close(f);
  return m;
}

// Keeps the end equal to start plus length, the relation _write_master_audio relies on to move its
// cursor.
PlannedCue cue(std::int64_t index, std::int64_t start, std::int64_t samples, std::string text = "") {
  PlannedCue c;
  c.index = index;
  c.audio_start_sample = start;
  c.audio_samples = samples;
  c.audio_end_sample = start + samples;
  c.text = std::move(text);
  return c;
}

TEST(MasterTrack, PlacesEveryCueAtItsPlannedSampleForItsPlannedLength) {
  // Cue 1 is a second longer than planned, cue 2 is 100 frames short, cue 3
  // starts at cue 2's end, and cue 4 ends on the last sample.
  testing::TempDir dir;
  const std::vector<std::int64_t> file_frames = {1000, 44100 + 500 + 44100, 2900, 300, 700};
  // The gaps differ on purpose: 4000 frames after cue 0, 50400 after cue 1, whose end is at 49600,
  // and none between cues 2 and 3. Cue 4 runs from 149300 to 150000, the planned total.
  const std::vector<PlannedCue> cues = {cue(0, 0, 1000), cue(1, 5000, 44100 + 500), cue(2, 100000, 3000),
                                        cue(3, 103000, 300), cue(4, 150000 - 700, 700)};
  TimelinePlan plan;
  plan.fps = 30;
  plan.sample_rate = 44100;
  plan.total_samples = 150000;
  plan.cues = cues;
  std::map<std::int64_t, std::string> prepared;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const fs::path p = dir / ("cue_" + std::to_string(i) + ".wav");
    // Each cue has its own level, 0.1, 0.2 and so on, so a cue placed in another's slot shows up
    // as a wrong value.
    write_float_wav(p, file_frames[i], 0.1f * static_cast<float>(i + 1));
    prepared[cues[i].index] = p.string();
  }
  const fs::path out = dir / "master_audio.wav";
  _write_master_audio(plan, prepared, out.string());

  Master m = read_master(out);
  EXPECT_EQ(m.info.frames, 150000);
  EXPECT_EQ(m.info.channels, 2);
  EXPECT_EQ(m.info.samplerate, 44100);
  EXPECT_EQ(m.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // 150000 stereo frames make 300000 samples. Starting from zero means that gaps and padding are
  // checked as true silence.
  std::vector<std::int16_t> expected(300000, 0);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // Speech lasts for the shorter of file and plan: 44600 frames for cue 1, whose file has 88700,
    // and 2900 for cue 2, which leaves its last 100 frames at zero.
    const std::int64_t real = std::min(file_frames[i], cues[i].audio_samples);
    // Repeats the writer's conversion, x * 32767 rounded: 0.1 gives 3276.7 and so 3277.
    const auto v = static_cast<std::int16_t>(std::lrint(0.1f * static_cast<float>(i + 1) * 32767.0f));
    for (std::int64_t f = 0; f < real; ++f) {
      expected[2 * (cues[i].audio_start_sample + f)] = v;
      expected[2 * (cues[i].audio_start_sample + f) + 1] = v;
    }
  }
  ASSERT_EQ(m.samples.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The samples are interleaved, so half the index is the frame number.
    ASSERT_EQ(m.samples[i], expected[i]) << "sample " << i / 2;
  }
}

TEST(MasterTrack, ClipsInsteadOfWrappingAndKeepsSilentPlans) {
  testing::TempDir dir;
  // 1.5 * 32767 is about 49150, beyond the 16-bit range; without clipping it would wrap to a
  // negative value.
  write_float_wav(dir / "hot.wav", 10, 1.5f);
  write_float_wav(dir / "cold.wav", 10, -1.5f);
  TimelinePlan plan;
  plan.sample_rate = 44100;
  plan.total_samples = 100000;  // more than two silence blocks
  plan.cues = {cue(0, 0, 10), cue(1, 10, 10)};
  _write_master_audio(plan, {{0, (dir / "hot.wav").string()}, {1, (dir / "cold.wav").string()}},
                      (dir / "m.wav").string());
  Master m = read_master(dir / "m.wav");
  ASSERT_EQ(m.info.frames, 100000);
  EXPECT_EQ(m.samples[0], 32767);
  // Index 20 is the left sample of frame 10, where cue 1 begins. The negative limit is -32767, not
  // -32768, because both signs are scaled by 32767. Index 40 is frame 20, the first one after the
  // speech.
  EXPECT_EQ(m.samples[20], -32767);
  EXPECT_EQ(m.samples[40], 0);

  plan.cues.clear();
  _write_master_audio(plan, {}, (dir / "silent.wav").string());
  m = read_master(dir / "silent.wav");
  EXPECT_EQ(m.info.frames, 100000);
  // A plan without cues still gets its full length: 100000 frames of two zero samples each.
  EXPECT_EQ(std::count(m.samples.begin(), m.samples.end(), 0), 200000);
}

TEST(MasterTrack, RefusesPlansAndFilesThatBreakTheTimeline) {
  testing::TempDir dir;
  write_float_wav(dir / "ok.wav", 100, 0.2f);
  write_float_wav(dir / "mono.wav", 100, 0.2f, 1);
  write_float_wav(dir / "48k.wav", 100, 0.2f, 2, 48000);
  const std::string ok = (dir / "ok.wav").string();
  struct Case {
    std::vector<PlannedCue> cues;
    std::map<std::int64_t, std::string> prepared;
    std::string error;
  };
  // Case 1 overlaps by one frame, since cue 1 starts at 99 and cue 0 ends at 100. Case 2 has cues
  // out of order, which is refused as an overlap because the cursor already stands at 600. Case 5
  // ends at 1001, one frame past the total of 1000. The last case has no file for cue 1, and its
  // message is just the index.
  const std::vector<Case> cases = {
      {{cue(0, 0, 100), cue(1, 99, 100)}, {{0, ok}, {1, ok}}, "时间轴音频发生重叠: cue=1"},
      {{cue(0, 500, 100), cue(1, 100, 100)}, {{0, ok}, {1, ok}}, "时间轴音频发生重叠: cue=1"},
      {{cue(0, 0, 100), cue(3, 200, 100)}, {{0, ok}, {3, (dir / "mono.wav").string()}}, "预处理音频格式不一致: cue=3"},
      {{cue(7, 0, 100)}, {{7, (dir / "48k.wav").string()}}, "预处理音频格式不一致: cue=7"},
      {{cue(0, 900, 101)}, {{0, ok}}, "主音轨超过最终视频时间轴"},
      {{cue(0, 0, 100), cue(1, 100, 100)}, {{0, ok}}, "1"},
  };
  for (const Case& c : cases) {
    TimelinePlan plan;
    plan.sample_rate = 44100;
    plan.total_samples = 1000;
    plan.cues = c.cues;
    EXPECT_EQ(error_of([&] { _write_master_audio(plan, c.prepared, (dir / "m.wav").string()); }), c.error);
  }
  TimelinePlan plan;
  plan.sample_rate = 44100;
  plan.total_samples = 1000;
  plan.cues = {cue(0, 0, 100)};
  // Checks the exception type only, because this error comes from the sound reader and not from
  // the timeline checks above.
  EXPECT_THROW(_write_master_audio(plan, {{0, (dir / "missing.wav").string()}}, (dir / "m.wav").string()),
               render::SoundFileError);
  // A cue that ends exactly on the last sample leaves no trailing silence.
  plan.cues = {cue(0, 900, 100)};
  _write_master_audio(plan, {{0, ok}}, (dir / "m.wav").string());
  // The final sample belongs to frame 999, the cue's last, so it must be speech: 0.2 * 32767 is
  // 6553.4, stored as 6553.
  EXPECT_EQ(read_master(dir / "m.wav").samples.back(), static_cast<std::int16_t>(std::lrint(0.2f * 32767.0f)));
}

TEST(MasterTrack, LongPlansSwitchToRf64PastTheRiffLimit) {
  // 16-bit stereo: 4 bytes a frame. About 6.76 hours at 44.1 kHz fit a RIFF header.
  EXPECT_FALSE(master_needs_rf64(0));
  // Six hours take 3810240000 bytes and fit, while seven take 4445280000 and do not. The two
  // checks in between sit on either side of the exact limit, one frame apart.
  EXPECT_FALSE(master_needs_rf64(44100LL * 3600 * 6));
  EXPECT_FALSE(master_needs_rf64(static_cast<std::int64_t>(kRiffDataLimit / 4)));
  EXPECT_TRUE(master_needs_rf64(static_cast<std::int64_t>(kRiffDataLimit / 4) + 1));
  EXPECT_TRUE(master_needs_rf64(44100LL * 3600 * 7));
}

TEST(PlanSubtitles, EventsSitOnTheCuesSpeechSamples) {
  TimelinePlan plan;
  plan.sample_rate = 44100;
  // Cues 1 and 3 are blank and must vanish without shifting the others. Cue 4 keeps its
  // ideographic space and line break, since the text is passed on unchanged.
  plan.cues = {cue(0, 44100, 44100, "Hello"), cue(1, 100000, 10, "   "), cue(2, 200000, 1000, " 你好 "),
               cue(3, 300000, 5, ""), cue(4, 300005, 22050, "\u3000x\n")};
  const std::vector<render::SubtitleEvent> events = _subtitle_events_from_plan(plan);
  EXPECT_EQ(events, (std::vector<render::SubtitleEvent>{{1.0, 2.0, "Hello"},
                                                        {200000.0 / 44100, 201000.0 / 44100, " 你好 "},
                                                        {300005.0 / 44100, 322055.0 / 44100, "\u3000x\n"}}));
  // The ideographic space U+3000 counts as blank just like an ASCII space or a tab, so this cue
  // gives no event.
  plan.cues = {cue(0, 0, 10, "\u3000 \t")};
  EXPECT_TRUE(_subtitle_events_from_plan(plan).empty());
}

}  // namespace
}  // namespace qvn::advanced
