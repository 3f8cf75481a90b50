/*
 * Runs the whole preparation with real FFmpeg on a generated ten-second picture and two generated
 * WAV files. The fixture gives each test its own folder, and the tests read the outcome from the
 * returned plan, the files left in the work or cache folder and the captured console lines. The
 * cache test builds on itself, since its later runs reuse or damage the entry that the first run
 * wrote.
 */
#include "advanced/timeline_preparation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "advanced/prepared_audio.h"
#include "base/json.h"
#include "testing/audio.h"
#include "testing/backend_run.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace qvn::advanced {
namespace {

namespace fs = std::filesystem;
using json::Json;

// 10 s of 30 fps picture without sound.
const fs::path& ten_second_video() {
  // A static local, so the file is asked for once per process. Its 10 s at 30 fps make 300 frames,
  // the number that the limits in the first test rest on.
  static const fs::path p = testing::cached_media(
      "advanced-10s-30fps.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=30:duration=10", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4", "{out}"});
  return p;
}

// The lines printed, without the line breaks printed apart.
std::vector<std::string> lines(const testing::ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const std::string& line : testing::output_lines(console.out())) {
    // A blank line printed on purpose would be dropped too, so these tests cannot notice one.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class Preparation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    testing::write_pcm16_wav(dir_ / "half.wav", testing::sine(0.5, 440, 0.5, 1), 1);
    testing::write_pcm16_wav(dir_ / "three.wav", testing::sine(3.0, 330, 0.5, 2), 2);
  }
  std::string wav(const char* name) const { return (dir_ / name).string(); }
  std::int64_t samples_of(const std::string& prepared) const { return _read_prepared_sample_count(prepared); }
  std::vector<std::string> work_files() const { return testing::names_in(work_); }

  testing::TempDir dir_;
  // Built from dir_, so it must be declared after it: members are initialised in declaration
  // order.
  fs::path work_ = dir_ / "work";
};

TEST_F(Preparation, KeepsSegmentsInsideTheSourceAndMeasuresTheirSpeech) {
  Json segments = Json::array({
      {{"start", 9.99}, {"path", wav("half.wav")}, {"text", "beyond"}},  // 299.7 rounds to 300: skipped
      {{"start", 9.98}, {"path", wav("half.wav")}, {"text", 7}},         // 299.4 rounds to 299: kept, cut at 10 s
      {{"start", -2}, {"duration", 0.5}, {"path", wav("half.wav")}},     // starts at 0
      {{"start", "3"}, {"duration", "abc"}, {"end", 4.0}, {"path", wav("half.wav")}, {"text", "  mid "}},
      {{"start", 6.0}, {"end", ""}, {"path", wav("half.wav")}, {"text", nullptr}},  // slot as long as the speech
  });
  testing::ConsoleCapture console;
  PreparedTimeline prepared = _prepare_advanced_timeline(ten_second_video().string(), segments, work_.string(), 1.2);
  // Every kept segment uses half.wav, so one count serves for all cues. At 44.1 kHz 0.5 s are
  // 22050 samples, and the lower bound leaves room for fewer than 1050 to be lost in preparation.
  const std::int64_t half = samples_of(prepared.prepared_audio.at(0));
  EXPECT_GT(half, 21000);
  EXPECT_LE(half, 22050);

  struct Expected {
    double start, end;
    const char* text;
  };
  const std::vector<Expected> expected = {
      {0.0, 0.5, ""}, {3.0, 4.0, "  mid "}, {6.0, 6.0 + half / 44100.0, ""}, {9.98, 10.0, "7"}};
  ASSERT_EQ(prepared.plan.cues.size(), expected.size());
  ASSERT_EQ(prepared.retained_segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const timeline::PlannedCue& cue = prepared.plan.cues[i];
    EXPECT_EQ(cue.index, static_cast<std::int64_t>(i));
    EXPECT_EQ(cue.text, expected[i].text) << i;
    // Adding 0.5 and truncating rounds to the nearest frame: 9.98 s is 299.4, so 299.9 gives 299.
    EXPECT_EQ(cue.source_start_frame, static_cast<std::int64_t>(expected[i].start * 30 + 0.5)) << i;
    EXPECT_NEAR(cue.source_end, expected[i].end, 1.0 / 30) << i;
    // The last cue too keeps all its speech, although only 0.02 s of picture is left for it.
    EXPECT_EQ(cue.audio_samples, half) << i;
    EXPECT_EQ(prepared.prepared_audio.at(cue.index), (work_ / fmt::format("cue_{:05}.wav", i)).string());
  }
  // Input order differs from time order: -2 comes first and the skipped 9.99 last, so segments[2]
  // is cue 0 and segments[1] is cue 3.
  EXPECT_EQ(prepared.retained_segments[0], segments[2]);
  EXPECT_EQ(prepared.retained_segments[3], segments[1]);
  EXPECT_EQ(prepared.plan.source_total_frames, 300);
  EXPECT_EQ(lines(console), std::vector<std::string>{"[Timeline] 跳过超出视频范围的片段: start=9.990s"});
}

TEST_F(Preparation, BadSegmentsFailWithTheirReason) {
  fs::create_directories(dir_ / "folder");
  struct Case {
    const char* name;
    Json segments;
    std::string error;
  };
  // Only the overlap case passes the preparation's own checks, and its text comes from the
  // planner. A start of 12 s is skipped in a 10 s picture, which leaves no cue, just like the
  // empty list.
  const std::vector<Case> cases = {
      {"not a list", Json::object({{"start", 1}, {"path", wav("half.wav")}}), "配音片段列表必须是 JSON 数组"},
      {"item not an object", Json::array({Json::array({1, 2})}), "配音片段必须是 JSON 对象: index=0"},
      {"start no number", Json::array({{{"start", "soon"}, {"path", wav("half.wav")}}}),
       "could not convert string to float: 'soon'"},
      {"no audio", Json::array({{{"start", 1}}}), "TTS 音频不存在: None"},
      {"missing audio", Json::array({{{"start", 1}, {"path", wav("gone.wav")}}}), "TTS 音频不存在: " + wav("gone.wav")},
      {"audio is a folder", Json::array({{{"start", 1}, {"path", (dir_ / "folder").string()}}}),
       "TTS 音频不存在: " + (dir_ / "folder").string()},
      {"all beyond the video", Json::array({{{"start", 12}, {"path", wav("half.wav")}}}),
       "没有位于视频范围内的有效配音片段"},
      {"empty", Json::array(), "没有位于视频范围内的有效配音片段"},
      {"overlapping cues",
       Json::array({{{"start", 1}, {"end", 3}, {"path", wav("half.wav")}},
                    {{"start", 2}, {"end", 4}, {"path", wav("half.wav")}}}),
       "cue 1 overlaps cue 0"},
  };
  for (const Case& c : cases) {
    try {
      _prepare_advanced_timeline(ten_second_video().string(), c.segments, work_.string(), 1.2);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      // rfind from position 0 tests for a prefix, so a message may go on after it. The exception
      // type is not checked.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
    }
  }
}

TEST_F(Preparation, CachedCuesAreReusedAndBrokenEntriesReplaced) {
  // Neither level exists yet, so the preparation has to create both.
  const std::string cache = (dir_ / "cache" / "nested").string();
  Json segments = Json::array({{{"start", 1}, {"end", 2}, {"path", wav("half.wav")}}});
  PreparedTimeline first =
      _prepare_advanced_timeline(ten_second_video().string(), segments, work_.string(), 1.2, true, cache);
  const std::string entry = _prepared_audio_cache_path(cache, wav("half.wav"), 1.2);
  EXPECT_EQ(first.prepared_audio.at(0), entry);
  EXPECT_TRUE(work_files().empty()) << "the prepared cue moved into the cache";
  // The write time is the proof of reuse: preparing again would replace the entry with a newer
  // file.
  const auto written = fs::last_write_time(entry);

  PreparedTimeline second =
      _prepare_advanced_timeline(ten_second_video().string(), segments, work_.string(), 1.2, true, cache);
  EXPECT_EQ(second.prepared_audio.at(0), entry);
  EXPECT_EQ(fs::last_write_time(entry), written) << "read, not prepared again";
  EXPECT_EQ(second.plan, first.plan);

  // Another volume is another entry.
  PreparedTimeline louder =
      _prepare_advanced_timeline(ten_second_video().string(), segments, work_.string(), 1.25, true, cache);
  EXPECT_NE(louder.prepared_audio.at(0), entry);
  // The old entry stays beside the new one, and no other file is left in the folder.
  EXPECT_EQ(testing::names_in(cache).size(), 2u);

  // A broken entry is reported, prepared again and replaced: the cue keeps
  // all its speech.
  auto write_entry = [&](const std::string& bytes) { std::ofstream(entry, std::ios::binary) << bytes; };
  auto entry_bytes = [&] {
    std::ifstream in(entry, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Broken {
    const char* name;
    std::function<void()> damage;
    const char* reason;
  };
  // The 48 kHz file is well formed and wrong only in its rate. The RF64 size is 2^64 - 80, so
  // adding it to an offset of 80 or more wraps round to a small number.
  const Broken cases[] = {
      {"48 kHz", [&] { testing::write_pcm16_wav(entry, testing::sine(0.5, 440, 0.5, 2, 48000), 2, 48000); },
       "cached cue has the wrong sample rate"},
      {"cut to 100 bytes", [&] { fs::resize_file(entry, 100); }, "cached cue is truncated"},
      {"a second, empty data chunk",
       [&] {
         // The length 8 is given because the zero bytes would otherwise end the text. The RIFF
         // size, the file length less 8, is then rewritten as four little-endian bytes from offset
         // 4, so that the extra chunk is the only oddity.
         std::string b = entry_bytes() + std::string("data\0\0\0\0", 8);
         const auto riff = static_cast<std::uint32_t>(b.size() - 8);
         for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>(riff >> (8 * i));
         write_entry(b);
       },
       "cached cue is empty"},
      {"RF64 data size wrapping round", [&] { write_entry(testing::rf64_float_bytes(0xFFFFFFFFFFFFFFB0u)); },
       "cached cue is truncated"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the sound entry that the round before put back, so a case does not
    // depend on which damage came earlier.
    c.damage();
    testing::ConsoleCapture console;
    PreparedTimeline repaired =
        _prepare_advanced_timeline(ten_second_video().string(), segments, work_.string(), 1.2, true, cache);
    EXPECT_EQ(lines(console), std::vector<std::string>{std::string("[Timeline] 忽略损坏的预处理缓存: ") + c.reason});
    EXPECT_EQ(repaired.plan, first.plan);
    EXPECT_EQ(repaired.prepared_audio.at(0), entry);
    EXPECT_TRUE(render::read_plain_wav_shape(entry).has_value()) << "replaced by a whole entry";
    EXPECT_EQ(samples_of(entry), first.plan.cues[0].audio_samples);
  }
}

TEST_F(Preparation, AnUnusableCacheFolderOnlyCostsTheReuse) {
  // A file in place of a parent folder makes creating the cache folder fail whatever the user's
  // rights are.
  std::ofstream(dir_ / "blocker") << "a file where the folder should be";
  Json segments = Json::array({{{"start", 1}, {"end", 2}, {"path", wav("half.wav")}}});
  testing::ConsoleCapture console;
  PreparedTimeline prepared = _prepare_advanced_timeline(ten_second_video().string(), segments, work_.string(), 1.2,
                                                         true, (dir_ / "blocker" / "cache").string());
  EXPECT_EQ(prepared.prepared_audio.at(0), (work_ / "cue_00000.wav").string());
  // One notice for the run: without a cache folder no rename is tried for the cue.
  ASSERT_EQ(lines(console).size(), 1u);
  EXPECT_EQ(lines(console)[0].rfind("[Timeline] 无法准备预处理缓存目录，本次不复用: ", 0), 0u);
}

TEST_F(Preparation, OverlongSpeechIsSpedUpOrOnlyEstimated) {
  // 3 s of speech in a 2 s slot with little room after it: sped up by at
  // most 1.1 before the picture is stretched.
  Json segments = Json::array({{{"start", 1}, {"end", 3.0}, {"path", wav("three.wav")}},
                               {{"start", 3.1}, {"end", 5.0}, {"path", wav("half.wav")}}});
  testing::ConsoleCapture console;
  PreparedTimeline estimated =
      _prepare_advanced_timeline(ten_second_video().string(), segments, work_.string(), 1.2, false);
  PreparedTimeline rendered =
      _prepare_advanced_timeline(ten_second_video().string(), segments, work_.string(), 1.2, true);
  // Read after both runs: the speed-up wrote to its own file, so this one still holds the full
  // speech.
  const std::int64_t original = samples_of((work_ / "cue_00000.wav").string());
  ASSERT_EQ(lines(console),
            (std::vector<std::string>{"[Timeline] 微提速 1 条配音（上限 1.10x），先于画面拉伸消化超长（预演：只估算不重编码）",
                                      "[Timeline] 微提速 1 条配音（上限 1.10x），先于画面拉伸消化超长"}));
  EXPECT_EQ(estimated.prepared_audio.at(0), (work_ / "cue_00000.wav").string());
  EXPECT_EQ(rendered.prepared_audio.at(0), (work_ / "cue_00000_tempo.wav").string());
  EXPECT_EQ(rendered.plan.cues[0].audio_samples, samples_of(rendered.prepared_audio.at(0)));
  EXPECT_LT(estimated.plan.cues[0].audio_samples, original);
  // The factor is at most 1.1: 132300 samples would give at least 120272, and the extra 1 allows
  // for rounding.
  EXPECT_GE(estimated.plan.cues[0].audio_samples, static_cast<std::int64_t>(original / 1.1) - 1);
  // The estimate lands within a frame of what FFmpeg measured.
  EXPECT_NEAR(estimated.plan.cues[0].audio_samples, rendered.plan.cues[0].audio_samples, 1470);
  // 0.5 s of speech fits its 1.9 s slot, so this cue gets no factor and both runs agree.
  EXPECT_EQ(estimated.plan.cues[1].audio_samples, rendered.plan.cues[1].audio_samples);
}

}  // namespace
}  // namespace qvn::advanced
