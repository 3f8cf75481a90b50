// The master speech track of a timeline plan, written sample by sample:
// silence wherever no cue speaks, each cue's prepared speech at the sample
// the plan gives it, exactly total_samples frames. Streamed, so memory does
// not grow with the plan's length. Also the plan's subtitle events, timed
// on the same samples.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "render/subtitle_ass.h"
#include "timeline/render_timeline.h"

namespace qvn::advanced {

// Past this many bytes of samples a RIFF header cannot describe the file,
// and the master is written as RF64 instead.
inline constexpr std::uint64_t kRiffDataLimit = 0xFFFFFFFFull - 4096;

// Whether a 16-bit stereo master of this many frames needs RF64.
bool master_needs_rf64(std::int64_t total_samples);

// Writes output_path (created or overwritten): 16-bit PCM stereo at the
// plan's sample_rate (WAV, or RF64 past 4 GiB), each sample x stored as
// x * 32767 rounded, beyond full scale clipped. prepared_audio maps a cue index to its prepared file. Throws
// std::runtime_error "时间轴音频发生重叠: cue=<index>", "预处理音频格式不一致:
// cue=<index>", "主音轨超过最终视频时间轴", std::out_of_range for a cue
// without a prepared file, render::SoundFileError for unreadable files or a
// failed write. A failed write leaves a closed, partial file.
void _write_master_audio(const timeline::TimelinePlan& plan, const std::map<std::int64_t, std::string>& prepared_audio,
                         const std::string& output_path);

// One event per cue whose text is not blank, in plan order:
// (audio_start_sample / sample_rate, audio_end_sample / sample_rate, text
// unchanged).
std::vector<render::SubtitleEvent> _subtitle_events_from_plan(const timeline::TimelinePlan& plan);

}  // namespace qvn::advanced
