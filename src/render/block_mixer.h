// The merge's stereo mix, computed block by block instead of in one buffer
// the length of the video: each block adds the polished cues that reach it
// (in list order) and then the background track, exactly as one whole
// buffer would add them sample by sample, and written as 16-bit PCM while
// the peak is found; the soft limiter then rewrites the samples it bends.
// Memory stays a few blocks whatever the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/cue_polish.h"

namespace qvn::render {

inline constexpr int MIX_SAMPLE_RATE = 44100;
inline constexpr std::size_t MIX_BLOCK_FRAMES = 1 << 16;
// The most frames the 16-bit stereo WAV of the mix can hold: its RIFF sizes
// are 32-bit (a header's worth of room kept).
inline constexpr std::int64_t MIX_MAX_FRAMES = (std::int64_t{0xFFFFFFFF} - 4096) / 4;
// Samples above 0.9 remembered for the limiter (12 bytes each).
inline constexpr std::size_t MIX_LOUD_SAMPLES = std::size_t{1} << 21;

// One cue in the mix: its polished frames are recomputed from the file.
struct MixCue {
  std::string file;      // WAV with 1 or 2 channels
  std::int64_t start = 0;
  std::size_t count = 0;  // polished frames added (cut at the end of the mix)
  PolishPlan plan;
};

struct MixBackground {
  std::string file;
  float volume = 1.0f;
  std::int64_t frames = 0;  // frames added: the track, cut to the mix
};

// The background track could not be read through.
struct BackgroundReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a cue's frames as the mix will use them and plans its polish;
// throws when the file cannot be read or has more than 2 channels.
MixCue plan_mix_cue(const std::string& file, std::int64_t start, std::int64_t total_frames, double tts_volume);

class BlockMixer {
 public:
  BlockMixer(std::int64_t total_frames, std::size_t block_frames = MIX_BLOCK_FRAMES);

  // Cues are added to every sample in the order they are given here.
  void add_cue(MixCue cue);
  void set_background(std::optional<MixBackground> background) { background_ = std::move(background); }
  const std::optional<MixBackground>& background() const { return background_; }
  std::int64_t total_frames() const { return total_; }

  // Hands over the mix in order, one block at a time: the first frame and
  // the block's interleaved stereo samples.
  using BlockFn = std::function<void(std::int64_t first, std::span<const float> samples)>;
  void each_block(const BlockFn& on_block) const;

  // Writes the mix as a 16-bit PCM stereo WAV, limited when its peak calls
  // for it, and returns the peak. One pass mixes and writes; it notes the
  // samples above 0.9 (the only ones the limiter changes), so a limited
  // mix only has those rewritten. Past loud_limit of them, a second pass
  // mixes and writes again. A background track that fails to read throws
  // BackgroundReadError.
  float write(const std::string& path, std::size_t loud_limit = MIX_LOUD_SAMPLES) const;

 private:
  std::int64_t total_;
  std::size_t block_;
  std::vector<MixCue> cues_;
  std::optional<MixBackground> background_;
};

// The soft limiter: applied when the peak is above 0.99 (compared in 32-bit
// float), it bends samples above 0.9 so the peak lands on 0.99.
bool limiter_applies(float peak);
float limit_sample(float x, float peak);

}  // namespace qvn::render
