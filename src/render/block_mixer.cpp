/*
 * Builds the 16-bit stereo mix one block at a time, so the mix is not held in memory as a whole.
 * plan_mix_cue reads a cue to decide which of its frames play and how they are polished, but keeps
 * only the plan; each_block later opens the file again, adds the sources into a float block and
 * hands it on. write runs that once to save the samples and find the peak, then softens the loud
 * ones, for which it may run each_block a second time. Cue and background files must therefore
 * stay in place and unchanged until write returns.
 */
#include "render/block_mixer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

#include "render/float_kernels.h"
#include "render/sound_file.h"

namespace qvn::render {

namespace {

constexpr std::size_t kPlanChunkFrames = 1 << 16;
// Cues up to this long (47 s) are read once and planned in memory.
constexpr std::size_t kWholeCueFrames = std::size_t{1} << 21;
// Cues kept open across blocks; more overlapping cues are reopened per block.
constexpr std::size_t kOpenCueLimit = 128;

// Reads the whole file once, handing each chunk to fn; returns the frames read.
template <typename Fn>
std::size_t for_each_chunk(SoundReader& reader, std::size_t limit, Fn&& fn) {
  const auto channels = static_cast<std::size_t>(reader.channels());
  std::vector<float> chunk(kPlanChunkFrames * channels);
  std::size_t done = 0;
  while (done < limit) {
    std::size_t want = std::min(kPlanChunkFrames, limit - done);
    std::size_t got = reader.read(chunk.data(), want);
    if (got == 0) break;
    fn(chunk.data(), got, channels);
    done += got;
  }
  return done;
}

}  // namespace

// The count is cut where the mix ends and is 0 for a start at or past it: with 88201 total frames,
// a start of 88000 and a plan of 1000 frames, 201 remain. A file with more than two channels is
// refused here, because the mixing loop handles only mono and stereo cues.
MixCue plan_mix_cue(const std::string& file, std::int64_t start, std::int64_t total_frames, double tts_volume) {
  SoundReader reader(file);
  if (reader.channels() < 1 || reader.channels() > 2) {
    throw std::runtime_error(fmt::format("{} channels cannot be added to a stereo mix", reader.channels()));
  }
  PolishPlanner planner(MIX_SAMPLE_RATE, tts_volume);
  const auto channels = static_cast<std::size_t>(reader.channels());
  if (reader.frames() >= 0 && static_cast<std::size_t>(reader.frames()) <= kWholeCueFrames) {
    // One buffer for every cue the merge plans, as large as the longest.
    thread_local std::vector<float> all;
    all.resize(static_cast<std::size_t>(reader.frames()) * channels);
    std::size_t frames = reader.read(all.data(), static_cast<std::size_t>(reader.frames()));
    planner.whole(all.data(), frames, channels);
  } else {
    // A very long cue is read twice instead of being held.
    std::size_t frames = for_each_chunk(reader, SIZE_MAX, [&](const float* data, std::size_t n, std::size_t ch) {
      planner.peak(data, n, ch);
    });
    // The speech pass starts only after the peak pass has seen the whole cue, so the file is
    // rewound; the second pass stops at the first one's frame count.
    reader.seek(0);
    std::size_t again = for_each_chunk(reader, frames, [&](const float* data, std::size_t n, std::size_t ch) {
      planner.speech(data, n, ch);
    });
    if (again != frames) throw SoundFileError("'" + file + "' changed while it was read");
  }
  MixCue cue;
  cue.file = file;
  cue.start = start;
  cue.plan = planner.plan();
  std::int64_t end = std::min<std::int64_t>(total_frames, start + static_cast<std::int64_t>(cue.plan.frames()));
  cue.count = end > start ? static_cast<std::size_t>(end - start) : 0;
  return cue;
}

bool limiter_applies(float peak) { return peak > 0.99f; }

// Maps the range from 0.9 to peak linearly onto 0.9 to 0.99 and keeps the sign: with a peak of
// 1.8, a sample of 1.35 becomes 0.945 and 1.8 becomes 0.99. Callers must check limiter_applies
// first, which keeps the divisor near 0.09 or above. A NaN comes back unchanged.
float limit_sample(float x, float peak) {
  float magnitude = std::fabs(x);
  if (!(magnitude > 0.9f)) return x;
  float bent = 0.9f + ((magnitude - 0.9f) * 0.09f) / (peak - 0.9f);
  return x < 0.0f ? -bent : bent;
}

BlockMixer::BlockMixer(std::int64_t total_frames, std::size_t block_frames)
    : total_(total_frames), block_(std::max<std::size_t>(block_frames, 1)) {}

void BlockMixer::add_cue(MixCue cue) {
  if (cue.count > 0) cues_.push_back(std::move(cue));
}

// Cues join by start time but are summed in list order, since float rounding depends on the order
// of addition. The callback gets blocks from frame 0 upwards, the last one possibly shorter, and
// an error can come after some blocks were already handed over.
void BlockMixer::each_block(const BlockFn& on_block) const {
  std::vector<std::size_t> by_start(cues_.size());
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return cues_[a].start < cues_[b].start; });

  struct Active {
    std::size_t cue;
    std::unique_ptr<SoundReader> reader;
  };
  std::vector<Active> active;  // kept in list order
  std::size_t next = 0;
  std::size_t open = 0;

  std::unique_ptr<SoundReader> bgm;
  std::size_t bgm_channels = 0;
  if (background_ && background_->frames > 0) {
    try {
      bgm = std::make_unique<SoundReader>(background_->file);
    } catch (const SoundFileError& e) {
      throw BackgroundReadError(e.what());
    }
    bgm_channels = static_cast<std::size_t>(bgm->channels());
  }

  std::vector<float> mix(block_ * 2);
  std::vector<float> scratch;
  std::vector<std::int16_t> pcm;
  for (std::int64_t lo = 0; lo < total_; lo += static_cast<std::int64_t>(block_)) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block_), total_ - lo));
    const std::int64_t hi = lo + static_cast<std::int64_t>(n);
    std::fill(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(2 * n), 0.0f);

    while (next < by_start.size() && cues_[by_start[next]].start < hi) {
      std::size_t cue = by_start[next++];
      auto at = std::lower_bound(active.begin(), active.end(), cue,
                                 [](const Active& a, std::size_t c) { return a.cue < c; });
      active.insert(at, Active{cue, nullptr});
    }
    for (Active& a : active) {
      const MixCue& c = cues_[a.cue];
      const std::int64_t from = std::max(lo, c.start);
      const std::int64_t to = std::min(hi, c.start + static_cast<std::int64_t>(c.count));
      if (from >= to) continue;
      const auto k0 = static_cast<std::size_t>(from - c.start);
      const auto m = static_cast<std::size_t>(to - from);
      std::unique_ptr<SoundReader> once;
      SoundReader* reader = a.reader.get();
      // A kept reader needs no seek: each block takes exactly the frames that follow the last
      // ones, so it already stands at begin + k0. Past the limit the file is opened for this block
      // only, and a later block can take a slot that has become free.
      if (!reader) {
        auto opened = std::make_unique<SoundReader>(c.file);
        opened->seek(static_cast<std::int64_t>(c.plan.begin + k0));
        reader = opened.get();
        if (open < kOpenCueLimit) {
          a.reader = std::move(opened);
          ++open;
        } else {
          once = std::move(opened);
        }
      }
      const auto ch = static_cast<std::size_t>(reader->channels());
      scratch.resize(m * ch);
      reader->read_exact(scratch.data(), m);
      apply_polish(c.plan, k0, scratch.data(), m, ch);
      float* dst = mix.data() + 2 * static_cast<std::size_t>(from - lo);
      if (ch == 2) {
        add_into(dst, scratch.data(), 2 * m);
      } else {
        for (std::size_t t = 0; t < m; ++t) {
          dst[2 * t] += scratch[t];
          dst[2 * t + 1] += scratch[t];
        }
      }
    }
    std::erase_if(active, [&](Active& a) {
      const MixCue& c = cues_[a.cue];
      bool done = c.start + static_cast<std::int64_t>(c.count) <= hi;
      if (done && a.reader) --open;
      return done;
    });

    // The background starts at frame 0 and is not repeated; past its last frame the mix goes on
    // without it.
    if (bgm && lo < background_->frames) {
      const auto m = static_cast<std::size_t>(std::min(hi, background_->frames) - lo);
      const float volume = background_->volume;
      const bool direct = bgm_channels == 2 && bgm->raw_pcm16();
      try {
        if (direct) {
          pcm.resize(2 * m);
          if (bgm->read_pcm16(pcm.data(), m) != m) throw SoundFileError("'" + background_->file + "' ended early");
        } else {
          scratch.resize(m * bgm_channels);
          bgm->read_exact(scratch.data(), m);
        }
      } catch (const SoundFileError& e) {
        throw BackgroundReadError(e.what());
      }
      if (direct) {
        add_pcm16_scaled_into(mix.data(), pcm.data(), 2 * m, volume);
      } else if (bgm_channels == 2) {
        add_scaled_into(mix.data(), scratch.data(), 2 * m, volume);
      } else {
        for (std::size_t t = 0; t < m; ++t) {
          // One channel feeds both sides; with more than two, only the first two are heard.
          const float* frame = scratch.data() + t * bgm_channels;
          mix[2 * t] += frame[0] * volume;
          mix[2 * t + 1] += frame[bgm_channels == 1 ? 0 : 1] * volume;
        }
      }
    }
    // The span points into mix, which the next block overwrites, so the callback must copy what it
    // wants to keep.
    on_block(lo, std::span<const float>(mix.data(), 2 * n));
  }
}

// Returns the peak before limiting. That peak is known only at the end, so the first pass writes
// the plain mix and notes the float values above 0.9; loud_limit caps that list, checked after
// each block, and past it the whole mix is rendered again.
float BlockMixer::write(const std::string& path, std::size_t loud_limit) const {
  // Samples above 0.9: their place in the file (sample index) and value.
  std::vector<std::int64_t> loud_at;
  std::vector<float> loud_value;
  bool overflow = false;
  float peak = 0.0f;
  std::vector<std::int16_t> pcm;
  {
    Pcm16WavWriter writer(path, 2, MIX_SAMPLE_RATE);
    each_block([&](std::int64_t first, std::span<const float> block) {
      pcm.resize(block.size());
      const float block_peak = pcm16_with_peak(block.data(), block.size(), pcm.data());
      peak = std::max(peak, block_peak);
      // A block whose peak is at most 0.9 has nothing for the limiter.
      if (!overflow && block_peak > 0.9f) {
        // After a hit the search goes on one sample later: with hits at 3 and 7, the rest begins
        // at 4, first_above gives 3, and i becomes 3 + 1 + 3 = 7.
        for (std::size_t i = first_above(block.data(), block.size(), 0.9f); i < block.size();
             i += 1 + first_above(block.data() + i + 1, block.size() - i - 1, 0.9f)) {
          loud_at.push_back(2 * first + static_cast<std::int64_t>(i));
          loud_value.push_back(block[i]);
        }
        if (loud_at.size() > loud_limit) {
          overflow = true;
          std::vector<std::int64_t>().swap(loud_at);
          std::vector<float>().swap(loud_value);
        }
      }
      writer.write_pcm(pcm);
    });
    writer.close();
  }
  if (!limiter_applies(peak)) return peak;

  if (overflow) {
    Pcm16WavWriter writer(path, 2, MIX_SAMPLE_RATE);
    std::vector<float> limited;
    each_block([&](std::int64_t, std::span<const float> block) {
      limited.assign(block.begin(), block.end());
      for (float& x : limited) x = limit_sample(x, peak);
      writer.write(limited);
    });
    writer.close();
    return peak;
  }
  // Only the loud samples change: rewrite the blocks that hold them.
  Pcm16Editor editor(path);
  const auto block_samples = static_cast<std::int64_t>(2 * block_);
  // The places are in rising order, so those of one block lie together and each such block is read
  // and written once. With 4 frames a block, sample 19 falls in block 2, which starts at frame 8,
  // and has index 19 - 16 = 3 there.
  for (std::size_t i = 0; i < loud_at.size();) {
    const std::int64_t block = loud_at[i] / block_samples;
    const std::int64_t first_frame = block * static_cast<std::int64_t>(block_);
    const auto frames = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block_), total_ - first_frame));
    pcm.resize(2 * frames);
    editor.read(first_frame, pcm.data(), frames);
    for (; i < loud_at.size() && loud_at[i] / block_samples == block; ++i) {
      // Bent from the noted float value, because the 16-bit sample in the file cannot hold
      // anything above full scale.
      float bent = limit_sample(loud_value[i], peak);
      float_to_pcm16(std::span<const float>(&bent, 1), &pcm[static_cast<std::size_t>(loud_at[i] - 2 * first_frame)]);
    }
    editor.write(first_frame, pcm.data(), frames);
  }
  editor.close();
  return peak;
}

}  // namespace qvn::render
