/*
 * Checks the block-by-block mix against a plain one that holds the whole length in memory. A
 * Scenario goes through whole_buffer_mix and through block_mix, and the two must agree twice: in
 * the float sums before limiting and in the bytes of the WAV files. Float addition depends on
 * order, so the reference adds the cues in list order and the background last, as the mixer must.
 * The remaining tests pin down the limiter's edges, the 16-bit rounding, the cut at the mix's end
 * and the errors for files that cannot be used.
 */
#include "render/block_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "testing/audio.h"
#include "testing/temp_dir.h"

namespace qvn::render {
namespace {

namespace fs = std::filesystem;

struct CueSpec {
  fs::path file;
  std::int64_t start;
};

struct Scenario {
  std::vector<CueSpec> cues;
  std::optional<fs::path> bgm;
  float bgm_volume = 0.3f;
  double tts_volume = 1.2;
  std::int64_t total = 0;
};

// The whole mix in one buffer, the straightforward way; returns it before
// limiting.
std::vector<float> whole_buffer_mix(const Scenario& s, const fs::path& out) {
  std::vector<float> mix(2 * static_cast<std::size_t>(s.total), 0.0f);
  for (const CueSpec& c : s.cues) {
    SampleBuffer y = read_whole(c.file.string());
    SampleBuffer p = _polish_tts_segment(y, 44100, s.tts_volume);
    std::int64_t b = std::min<std::int64_t>(s.total, c.start + static_cast<std::int64_t>(p.frames()));
    for (std::int64_t f = c.start; f < b; ++f) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        // A mono cue gives its one sample to both channels; in a stereo one, frame 10 is read at
        // 20 and 21.
        std::size_t from = static_cast<std::size_t>(f - c.start) * p.channels + (p.channels == 1 ? 0 : ch);
        mix[2 * static_cast<std::size_t>(f) + ch] += p.samples[from];
      }
    }
  }
  if (s.bgm) {
    SampleBuffer t = read_whole(s.bgm->string());
    std::int64_t n = std::min<std::int64_t>(s.total, static_cast<std::int64_t>(t.frames()));
    for (std::int64_t f = 0; f < n; ++f) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        float v = t.samples[static_cast<std::size_t>(f) * t.channels + (t.channels == 1 ? 0 : ch)];
        // Scaled first and added after the cues: another order could round the sum differently and
        // fail the exact comparison.
        mix[2 * static_cast<std::size_t>(f) + ch] += v * s.bgm_volume;
      }
    }
  }
  // Copied before limiting because each_block hands over unlimited samples.
  std::vector<float> unlimited = mix;
  float peak = 0.0f;
  for (float x : mix) peak = std::max(peak, std::fabs(x));
  if (peak > 0.99f) {
    for (float& x : mix) {
      if (std::fabs(x) > 0.9f) {
        float sign = x > 0 ? 1.0f : -1.0f;
        // Maps 0.9..peak onto 0.9..0.99: with a peak of 1.8, 1.35 becomes 0.9 + 0.45 * 0.09 / 0.9
        // = 0.945.
        x = sign * (0.9f + ((std::fabs(x) - 0.9f) * 0.09f) / (peak - 0.9f));
      }
    }
  }
  testing::write_pcm16_wav(out, mix, 2);
  return unlimited;
}

// Uses one mixer twice, once through each_block to collect the raw sums and once through write for
// the file, and returns the peak that write found.
float block_mix(const Scenario& s, const fs::path& out, std::size_t block, std::vector<float>& unlimited,
                std::size_t loud_limit = MIX_LOUD_SAMPLES) {
  BlockMixer mixer(s.total, block);
  for (const CueSpec& c : s.cues) mixer.add_cue(plan_mix_cue(c.file.string(), c.start, s.total, s.tts_volume));
  if (s.bgm) {
    SoundReader header(s.bgm->string());
    mixer.set_background(MixBackground{s.bgm->string(), s.bgm_volume, std::min<std::int64_t>(header.frames(), s.total)});
  }
  unlimited.clear();
  mixer.each_block([&](std::int64_t first, std::span<const float> samples) {
    // Blocks must arrive in order without gap or overlap: the next first frame, doubled, is the
    // number of floats collected so far.
    EXPECT_EQ(static_cast<std::size_t>(first) * 2, unlimited.size());
    unlimited.insert(unlimited.end(), samples.begin(), samples.end());
  });
  return mixer.write(out.string(), loud_limit);
}

// Random cues: padded with silence, mono or stereo, overlapping, some cut
// at the end of the mix; a background track shorter or longer than it.
Scenario random_scenario(const testing::TempDir& dir, std::mt19937& rng, bool loud) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Scenario s;
  // The odd frame keeps the total from dividing evenly: blocks of 44100 leave a last block of 1
  // frame, blocks of 777 one of 22.
  s.total = 44100 * 4 + 1;
  s.tts_volume = loud ? 2.5 : 1.0;
  for (int i = 0; i < 12; ++i) {
    int channels = unit(rng) < 0.3 ? 1 : 2;
    auto frames = static_cast<std::size_t>(2000 + unit(rng) * 40000);
    auto pad = static_cast<std::size_t>(unit(rng) * 3000);
    double amp = loud ? 0.4 + 0.5 * unit(rng) : 0.05 + 0.1 * unit(rng);
    std::vector<float> y(frames * static_cast<std::size_t>(channels), 0.0f);
    // Silence stays at both ends. Writing f + pad < frames avoids an unsigned frames - pad
    // wrapping; when pad is at least half of frames the loop body never runs and the cue is all
    // silence.
    for (std::size_t f = pad; f + pad < frames; ++f) {
      for (int c = 0; c < channels; ++c) {
        y[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
            static_cast<float>(amp * std::sin(0.01 * static_cast<double>(f) * (c + 1)) * (0.5 + 0.5 * unit(rng)));
      }
    }
    fs::path file = dir / ("cue" + std::to_string(i) + ".wav");
    testing::write_pcm16_wav(file, y, channels);
    auto start = static_cast<std::int64_t>(unit(rng) * static_cast<double>(s.total - 1));
    s.cues.push_back({file, start});
  }
  // Three cues on one spot: the order of addition shows in the sums.
  for (int i = 0; i < 3; ++i) s.cues.push_back({s.cues[static_cast<std::size_t>(i)].file, 1000});
  // The loud case gets a mono track shorter than the 4 s mix, the quiet one a stereo track that
  // outlasts it.
  int bgm_channels = loud ? 1 : 2;
  std::vector<float> bgm = testing::sine(loud ? 2.5 : 6.0, 180, 0.5, bgm_channels);
  s.bgm = dir / "bgm.wav";
  testing::write_pcm16_wav(*s.bgm, bgm, bgm_channels);
  s.bgm_volume = loud ? 0.8f : 0.3f;
  return s;
}

TEST(BlockMixer, BytesEqualTheWholeBufferMix) {
  testing::TempDir dir;
  std::mt19937 rng(20);
  for (bool loud : {true, false}) {
    Scenario s = random_scenario(dir, rng, loud);
    std::vector<float> expected_mix = whole_buffer_mix(s, dir / "whole.wav");
    std::string expected = testing::read_file(dir / "whole.wav");
    ASSERT_GT(expected.size(), 44u);
    for (std::size_t block : {std::size_t{777}, std::size_t{44100}, MIX_BLOCK_FRAMES, std::size_t{1} << 20}) {
      std::vector<float> mix;
      float peak = block_mix(s, dir / "blocks.wav", block, mix);
      EXPECT_TRUE(mix == expected_mix) << "the same sums, sample by sample; block " << block;
      // Confirms that the loud scenario needs the limiter and the quiet one does not, so both ways
      // of writing are covered.
      EXPECT_EQ(limiter_applies(peak), loud) << "peak " << peak;
      EXPECT_TRUE(testing::read_file(dir / "blocks.wav") == expected) << "loud " << loud << " block " << block;
    }
    // Too many loud samples to remember: the limited mix is written again.
    std::vector<float> mix;
    block_mix(s, dir / "rewritten.wav", 1000, mix, 10);
    EXPECT_TRUE(testing::read_file(dir / "rewritten.wav") == expected) << "loud " << loud;
  }
}

TEST(BlockMixer, CrowdsAndLongCuesEqualTheWholeBufferMix) {
  // More overlapping cues than stay open between blocks, and a cue too long
  // to be planned in memory.
  testing::TempDir dir;
  Scenario s;
  s.total = 44100 * 50 + 7;
  s.tts_volume = 1.0;
  std::vector<float> shortcue = testing::sine(0.1, 300, 0.01, 2);
  testing::write_pcm16_wav(dir / "short.wav", shortcue, 2);
  // Starts are 37 frames apart and each cue lasts 4410, so about 119 of them sound at once.
  for (int i = 0; i < 140; ++i) s.cues.push_back({dir / "short.wav", 100000 + 37 * i});
  std::vector<float> longcue = testing::sine(49.0, 220, 0.4, 1);
  for (std::size_t f = 0; f < 44100; ++f) longcue[f] = 0.0f;  // a second of padding to trim
  testing::write_pcm16_wav(dir / "long.wav", longcue, 1);
  s.cues.push_back({dir / "long.wav", 3000});
  std::vector<float> expected_mix = whole_buffer_mix(s, dir / "whole.wav");
  for (std::size_t block : {std::size_t{777}, MIX_BLOCK_FRAMES}) {
    std::vector<float> mix;
    block_mix(s, dir / "blocks.wav", block, mix);
    EXPECT_TRUE(mix == expected_mix) << "block " << block;
    EXPECT_TRUE(testing::read_file(dir / "blocks.wav") == testing::read_file(dir / "whole.wav")) << "block " << block;
  }
}

TEST(BlockMixer, LimiterBendsAboveNinetyPercent) {
  EXPECT_FALSE(limiter_applies(0.99f));
  // The limit is strict: 0.99f itself does not call for the limiter, the next float up does.
  EXPECT_TRUE(limiter_applies(std::nextafter(0.99f, 1.0f)));
  EXPECT_FLOAT_EQ(limit_sample(1.8f, 1.8f), 0.99f);
  EXPECT_FLOAT_EQ(limit_sample(-1.8f, 1.8f), -0.99f);
  EXPECT_FLOAT_EQ(limit_sample(1.35f, 1.8f), 0.945f);
  EXPECT_EQ(limit_sample(0.9f, 1.8f), 0.9f);
  EXPECT_EQ(limit_sample(-0.5f, 1.8f), -0.5f);
  EXPECT_LE(limit_sample(1.8f, 1.8f), 0.99f + 1e-7f);
}

TEST(BlockMixer, ConversionToSixteenBitsMatchesTheLibrary) {
  testing::TempDir dir;
  std::vector<float> samples;
  // At a scale of 32767 these fall halfway between two integers, where rounding rules differ.
  for (int k = -32767; k < 32767; k += 7) samples.push_back((static_cast<float>(k) + 0.5f) / 32767.0f);  // ties
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> any(-1.0f, 1.0f);
  for (int i = 0; i < 20001; ++i) samples.push_back(any(rng));
  samples.insert(samples.end(), {1.0f, -1.0f, 0.0f, -0.0f, 0.99f, -0.99f});
  // Stereo needs whole frames: 9362 + 20001 + 6 samples make 29369, so one more is added.
  if (samples.size() % 2) samples.push_back(0.25f);
  testing::write_pcm16_wav(dir / "library.wav", samples, 2);
  Pcm16WavWriter writer((dir / "ours.wav").string(), 2, 44100);
  writer.write(samples);
  writer.close();
  EXPECT_TRUE(testing::read_file(dir / "ours.wav") == testing::read_file(dir / "library.wav"));
}

TEST(BlockMixer, CuesAreCutAtTheEndAndBadFilesRefused) {
  testing::TempDir dir;
  testing::write_pcm16_wav(dir / "second.wav", testing::sine(1.0, 440, 0.5, 2), 2);
  // A cue at 9.9 s of a 10 s mix keeps its first 4,411 frames.
  MixCue cue = plan_mix_cue((dir / "second.wav").string(), 436590, 441001, 1.2);
  // The plan keeps all 44100 frames; only count is cut, to 441001 - 436590 = 4411.
  EXPECT_EQ(cue.plan.frames(), 44100u);
  EXPECT_EQ(cue.count, 4411u);

  // The temporary stream closes at the end of the statement, so the text is written out before it
  // is read.
  std::ofstream(dir / "text.wav") << "not a wav file at all";
  EXPECT_THROW(plan_mix_cue((dir / "text.wav").string(), 0, 441001, 1.2), SoundFileError);
  testing::write_pcm16_wav(dir / "three.wav", std::vector<float>(300, 0.1f), 3);
  EXPECT_THROW(plan_mix_cue((dir / "three.wav").string(), 0, 441001, 1.2), std::runtime_error);

  BlockMixer mixer(1000);
  // set_background only stores the name, so the absent file goes unnoticed until write reads it.
  mixer.set_background(MixBackground{(dir / "gone.wav").string(), 0.3f, 500});
  EXPECT_THROW(mixer.write((dir / "mix.wav").string()), BackgroundReadError);
}

}  // namespace
}  // namespace qvn::render
