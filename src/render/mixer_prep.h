// Getting dubbed cues ready for the in-memory mix: each cue's speech (any
// format FFmpeg decodes) becomes a 16-bit PCM stereo WAV at the mix rate,
// sped up when it overruns its slot. Cues go through FFmpeg sixteen at a
// time, one run per group while its command line stays short and every cue
// converts; a failing cue is isolated by halving and left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/output_file.h"
#include "render/ffmpeg_runner.h"

namespace qvn::render {

inline constexpr std::size_t _MIXER_AUDIO_BATCH_SIZE = 16;
// Longest command line (UTF-16 units, quoted as a Windows command line) of
// a run that converts more than one cue.
inline constexpr std::size_t _MIXER_AUDIO_COMMAND_LIMIT = 24000;

struct PreparedCue {
  std::size_t index = 0;                 // position in the segment list
  const json::Json* segment = nullptr;   // the segment itself, not a copy
  std::string source;                    // the speech file to convert
  std::optional<json::Json> target;      // slot length (speed-up on only)
  std::optional<double> actual;          // measured speech length (speed-up on only)
  std::string prepared;                  // the converted file in the batch folder
};

// A segment's start in seconds for placement and the start test: missing,
// null, 0 or empty is 0, numeric text is read, below 0 counts as 0. Throws
// std::runtime_error for text that is no number or a start that is not
// finite.
double segment_start_seconds(const json::Json& segment, std::size_t index);

// The speech length in seconds: from the header of a WAV, WAVEX, AIFF or
// FLAC file, else by FFprobe (nullopt when that fails too).
std::optional<double> _mixer_audio_duration(const std::string& file_path,
                                            const std::string& ffprobe = ffprobe_exe());

// atempo stages whose product is factor, each within 0.5..2.0 (only 2.0
// stages when slowing down is not allowed); a last stage within 1 % of 1.0
// is left out.
std::vector<double> atempo_stages(double factor, bool allow_slow_down);

// The speed-up filters of a cue ("atempo=2.0", ...): none unless the speech
// overruns its slot by more than 0.1 s. Throws std::runtime_error when the
// slot is no number while the speech was measured.
std::vector<std::string> speedup_chain(const PreparedCue& cue);

// The one FFmpeg run that converts all of items, program first. Pure.
std::vector<std::string> _mixer_audio_command(const std::vector<PreparedCue>& items, int target_sr,
                                              const std::string& ffmpeg = ffmpeg_exe());

// Length of argv as one Windows command line (Microsoft C runtime quoting),
// in UTF-16 code units.
std::size_t _command_line_length(const std::vector<std::string>& argv);

// The cues of items that converted, in order; halves a group whose command
// is too long or whose run fails, and leaves out (with a printed line) a
// cue that fails alone.
std::vector<PreparedCue> _prepare_mixer_audio_group(const std::vector<PreparedCue>& items, int target_sr,
                                                    const std::string& ffmpeg = ffmpeg_exe());

// The lazy sequence of batches (_prepared_mixer_audio_batches): 16 indexes
// per batch, cues that start at or after the end of the mix left out, the
// converted files in a private folder that lives until the next request
// (or until the sequence goes away).
class MixerAudioBatches {
 public:
  MixerAudioBatches(const json::Json& audio_segments, int target_sr, std::int64_t total_samples, bool align = true,
                    std::string ffmpeg = ffmpeg_exe(), std::string ffprobe = ffprobe_exe());
  // The batches point into the list: it must outlive them.
  MixerAudioBatches(json::Json&&, int, std::int64_t, bool = true, std::string = {}, std::string = {}) = delete;
  ~MixerAudioBatches();
  MixerAudioBatches(const MixerAudioBatches&) = delete;
  MixerAudioBatches& operator=(const MixerAudioBatches&) = delete;

  // The next batch (possibly empty), or nullopt after the last one. The
  // previous batch's files are gone once this is called.
  std::optional<std::vector<PreparedCue>> next();

 private:
  const json::Json& segments_;
  int target_sr_;
  std::int64_t total_samples_;
  bool align_;
  std::string ffmpeg_;
  std::string ffprobe_;
  std::size_t offset_ = 0;
  std::unique_ptr<outfile::ScratchFolder> folder_;
};

// Writes input_path time-stretched to target_duration_sec (atempo stages
// within 0.5..2.0) to output_path; prints the reason and returns false when
// it cannot.
bool align_audio(const std::string& input_path, const std::string& output_path, double target_duration_sec);

}  // namespace qvn::render
