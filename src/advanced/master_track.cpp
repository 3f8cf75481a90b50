/*
 * Writes a timeline plan's speech as one continuous stereo track and derives subtitle times from
 * the same sample positions. A cursor walks the cues in plan order: the gap before a cue is filled
 * with silence, the cue's file is copied in blocks, and the rest of the timeline is padded at the
 * end. Cues must therefore be sorted by start and must not overlap. The file format is fixed
 * before the first write, from the planned total.
 */
#include "advanced/master_track.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "advanced/renderer_constants.h"
#include "base/text.h"
#include "render/sound_file.h"

namespace qvn::advanced {

namespace {

constexpr std::int64_t kBlock = _ADVANCED_SAMPLE_RATE;  // frames per read and per silence piece

}  // namespace

bool master_needs_rf64(std::int64_t total_samples) {
  // A frame is 4 bytes, two channels of 16 bits. The limit is 4294963199 bytes, so 1073740799
  // frames still fit and 1073740800 do not. The test for a positive count comes first because a
  // negative one would turn huge in the unsigned cast.
  return total_samples > 0 && static_cast<std::uint64_t>(total_samples) * 4 > kRiffDataLimit;
}

void _write_master_audio(const timeline::TimelinePlan& plan, const std::map<std::int64_t, std::string>& prepared_audio,
                         const std::string& output_path) {
  const std::vector<float> silence(static_cast<std::size_t>(kBlock) * 2, 0.0f);
  // Samples beyond full scale are clipped rather than wrapped round.
  render::Pcm16WavWriter master(output_path, 2, static_cast<int>(plan.sample_rate),
                                master_needs_rf64(plan.total_samples));
  // Reuses the one silence buffer in pieces of at most kBlock frames, so a long gap costs no extra
  // memory. A count of zero or less writes nothing.
  auto write_silence = [&](std::int64_t count) {
    for (std::int64_t remaining = count; remaining > 0;) {
      const std::int64_t piece = std::min(remaining, kBlock);
      master.write({silence.data(), static_cast<std::size_t>(piece) * 2});
      remaining -= piece;
    }
  };
  std::vector<float> block(static_cast<std::size_t>(kBlock) * 2);
  std::int64_t cursor = 0;
  for (const timeline::PlannedCue& cue : plan.cues) {
    // The cursor is the first frame not yet written. A cue may start exactly on it, but starting
    // earlier would need samples already in the file.
    if (cue.audio_start_sample < cursor) {
      throw std::runtime_error("时间轴音频发生重叠: cue=" + std::to_string(cue.index));
    }
    write_silence(cue.audio_start_sample - cursor);
    auto entry = prepared_audio.find(cue.index);
    if (entry == prepared_audio.end()) throw std::out_of_range(std::to_string(cue.index));
    std::int64_t written = 0;
    {
      render::SoundReader reader(entry->second);
      if (reader.sample_rate() != plan.sample_rate || reader.channels() != 2) {
        throw std::runtime_error("预处理音频格式不一致: cue=" + std::to_string(cue.index));
      }
      // The plan's length wins over the file's: a longer file is cut at audio_samples, and a
      // shorter one ends the loop early and is padded below. A cue planned at 3000 frames with a
      // 2900-frame file gets 100 frames of silence.
      while (written < cue.audio_samples) {
        const auto want = static_cast<std::size_t>(std::min(kBlock, cue.audio_samples - written));
        const std::size_t got = reader.read(block.data(), want);
        if (got == 0) break;
        master.write_clipped({block.data(), got * 2});
        written += static_cast<std::int64_t>(got);
      }
    }
    write_silence(cue.audio_samples - written);
    // Taken from the plan, not from what was read, so it matches the file position only while
    // audio_end_sample equals audio_start_sample plus audio_samples.
    cursor = cue.audio_end_sample;
  }
  if (cursor > plan.total_samples) throw std::runtime_error("主音轨超过最终视频时间轴");
  write_silence(plan.total_samples - cursor);
  master.close();
}

std::vector<render::SubtitleEvent> _subtitle_events_from_plan(const timeline::TimelinePlan& plan) {
  std::vector<render::SubtitleEvent> events;
  const auto rate = static_cast<double>(plan.sample_rate);
  for (const timeline::PlannedCue& cue : plan.cues) {
    // Stripping only decides whether the cue is blank; the event keeps the text with its
    // surrounding spaces.
    if (text::strip(cue.text).empty()) continue;
    events.push_back({static_cast<double>(cue.audio_start_sample) / rate,
                      static_cast<double>(cue.audio_end_sample) / rate, cue.text});
  }
  return events;
}

}  // namespace qvn::advanced
