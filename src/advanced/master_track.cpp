#include "advanced/master_track.h"

#include <sndfile.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "advanced/renderer_constants.h"
#include "base/text.h"
#include "render/sound_file.h"

namespace qvn::advanced {

namespace {

constexpr std::int64_t kBlock = _ADVANCED_SAMPLE_RATE;  // frames per read and per silence piece

class MasterWriter {
 public:
  MasterWriter(const std::string& path, int sample_rate, bool rf64) : path_(path) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 2;
    info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) throw render::SoundFileError("Error opening '" + path + "': " + sf_strerror(nullptr));
  }
  ~MasterWriter() {
    if (file_) sf_close(file_);
  }
  MasterWriter(const MasterWriter&) = delete;
  MasterWriter& operator=(const MasterWriter&) = delete;

  // x * 32767 rounded to nearest even, as the library converts in-range
  // floats. Samples beyond full scale are clipped here: the library's own
  // conversion wraps them around, and its clipping mode uses another scale.
  void write(const float* interleaved, std::int64_t frames) {
    if (frames <= 0) return;
    const auto count = static_cast<std::size_t>(frames) * 2;
    clipped_.resize(count);
    pcm_.resize(count);
    for (std::size_t i = 0; i < count; ++i) clipped_[i] = std::clamp(interleaved[i], -1.0f, 1.0f);
    render::float_to_pcm16(clipped_, pcm_.data());
    if (sf_writef_short(file_, pcm_.data(), frames) != frames) {
      throw render::SoundFileError("Error writing '" + path_ + "': " + sf_strerror(file_));
    }
  }

  void close() {
    if (!file_) return;
    const int error = sf_error(file_);
    const std::string reason = error ? sf_strerror(file_) : "";
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (error || closed) {
      throw render::SoundFileError("Error writing '" + path_ + "': " + (error ? reason : sf_error_number(closed)));
    }
  }

 private:
  std::string path_;
  SNDFILE* file_ = nullptr;
  std::vector<float> clipped_;
  std::vector<std::int16_t> pcm_;
};

}  // namespace

bool master_needs_rf64(std::int64_t total_samples) {
  return total_samples > 0 && static_cast<std::uint64_t>(total_samples) * 4 > kRiffDataLimit;
}

void _write_master_audio(const timeline::TimelinePlan& plan, const std::map<std::int64_t, std::string>& prepared_audio,
                         const std::string& output_path) {
  const std::vector<float> silence(static_cast<std::size_t>(kBlock) * 2, 0.0f);
  MasterWriter master(output_path, static_cast<int>(plan.sample_rate), master_needs_rf64(plan.total_samples));
  auto write_silence = [&](std::int64_t count) {
    for (std::int64_t remaining = count; remaining > 0;) {
      const std::int64_t piece = std::min(remaining, kBlock);
      master.write(silence.data(), piece);
      remaining -= piece;
    }
  };
  std::vector<float> block(static_cast<std::size_t>(kBlock) * 2);
  std::int64_t cursor = 0;
  for (const timeline::PlannedCue& cue : plan.cues) {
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
      while (written < cue.audio_samples) {
        const auto want = static_cast<std::size_t>(std::min(kBlock, cue.audio_samples - written));
        const std::size_t got = reader.read(block.data(), want);
        if (got == 0) break;
        master.write(block.data(), static_cast<std::int64_t>(got));
        written += static_cast<std::int64_t>(got);
      }
    }
    write_silence(cue.audio_samples - written);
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
    if (text::strip(cue.text).empty()) continue;
    events.push_back({static_cast<double>(cue.audio_start_sample) / rate,
                      static_cast<double>(cue.audio_end_sample) / rate, cue.text});
  }
  return events;
}

}  // namespace qvn::advanced
