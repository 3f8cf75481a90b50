/*
 * Converts dubbed clips into 16-bit stereo WAV files at the mixer's rate, sped up where they
 * overrun their slot. MixerAudioBatches::next() checks a stretch of the segment list, builds a cue
 * for those that start before the video ends, and hands them to one FFmpeg run with many inputs
 * and outputs. A run that fails, or whose command would be too long, is split in half until the
 * faulty clip stands alone. The files live in a scratch folder that is replaced on the next call.
 * align_audio is a separate path that fits one file to a given length with the same tempo stages.
 */
#include "render/mixer_prep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "base/files.h"
#include "base/console.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "render/audio_duration.h"
#include "render/sound_file.h"

namespace qvn::render {

namespace fs = std::filesystem;
using json::Json;

namespace {

// duration when it is set, else end - start (each 0 when missing).
Json slot_length(const Json& segment, std::size_t index) {
  auto duration = segment.find("duration");
  // A zero or null duration counts as not set. Any other value is returned unchecked, and
  // speedup_chain rejects it if it is not a number.
  if (duration != segment.end() && !json::is_falsy(*duration)) return *duration;
  auto field = [&](const char* key) {
    auto it = segment.find(key);
    if (it == segment.end()) return 0.0;
    if (auto v = json::number_value(*it)) return *v;
    throw std::runtime_error(
        fmt::format("segment {}: no slot length: '{}' is {} instead of a number", index, key, it->type_name()));
  };
  // With both fields missing the result is 0, which speedup_chain takes as no slot to fit.
  double end = field("end");
  return Json(end - field("start"));
}

void print_flushed(const std::string& line) {
  console::print_line(line);
  console::flush();
}

// The formats whose frame count is taken from the header; other files, even ones libsndfile opens,
// go to FFprobe.
bool header_measurable(int major) {
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF || major == SF_FORMAT_FLAC;
}

std::string run_failure(const std::string& program, const proc::Result& r) {
  std::string tail = error_tail(r.error, 1);
  std::string what = fmt::format("{} exited with status {}", paths::basename(program), r.status);
  return tail.empty() ? what : what + ": " + tail;
}

std::vector<PreparedCue> split_and_convert(const std::vector<PreparedCue>& items, int target_sr,
                                           const std::string& ffmpeg) {
  // Five cues become two and three. Callers pass at least two, since with one the second half
  // would be as large as the input and the recursion would not end.
  std::size_t middle = items.size() / 2;
  std::vector<PreparedCue> first(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(middle));
  std::vector<PreparedCue> rest(items.begin() + static_cast<std::ptrdiff_t>(middle), items.end());
  std::vector<PreparedCue> out = _prepare_mixer_audio_group(first, target_sr, ffmpeg);
  std::vector<PreparedCue> second = _prepare_mixer_audio_group(rest, target_sr, ffmpeg);
  // Appending the second half keeps the cues in list order, without those that were dropped on the
  // way.
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace

double segment_start_seconds(const Json& segment, std::size_t index) {
  auto it = segment.find("start");
  if (it == segment.end() || json::is_falsy(*it)) return 0.0;
  double s = 0.0;
  // Adds the segment's index to the message, as the conversion itself knows just the value.
  try {
    s = json::py_float(*it);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(fmt::format("segment {}: start: {}", index, e.what()));
  }
  // NaN would slip through the comparison with the video's end in next(), so it is stopped here
  // along with the infinities.
  if (!std::isfinite(s)) throw std::runtime_error(fmt::format("segment {}: start is not a finite number", index));
  return s > 0.0 ? s : 0.0;  // a negative start (and -0.0) is 0.0
}

std::optional<double> _mixer_audio_duration(const std::string& file_path, const std::string& ffprobe) {
  try {
    SoundReader header(file_path);
    // 66150 frames at 22050 Hz are 3.0 s, found without starting a process. A zero rate falls
    // through to FFprobe rather than being divided by.
    if (header_measurable(header.major_format()) && header.sample_rate() > 0) {
      return static_cast<double>(header.frames()) / static_cast<double>(header.sample_rate());
    }
  } catch (const SoundFileError&) {
    // Not a file libsndfile reads: FFprobe measures it.
  }
  return get_audio_duration(file_path, ffprobe);
}

std::vector<double> atempo_stages(double factor, bool allow_slow_down) {
  // The loops below need this: halving infinity leaves infinity, and doubling zero leaves zero, so
  // neither would end.
  if (!std::isfinite(factor) || factor <= 0.0) {
    throw std::invalid_argument("speed factor " + num::repr(factor) + " cannot be reached with atempo");
  }
  std::vector<double> stages;
  // A stage goes no higher than 2.0, and the stages multiply: 5.0 becomes 2.0, 2.0 and 1.25.
  // Exactly 2.0 is left for the last stage.
  while (factor > 2.0) {
    stages.push_back(2.0);
    factor /= 2.0;
  }
  // The same downwards: 0.2 becomes 0.5, 0.5 and 0.8. Without the flag a small factor would stay
  // one stage, but speedup_chain, which clears it, passes factors above 1.
  if (allow_slow_down) {
    while (factor < 0.5) {
      stages.push_back(0.5);
      factor /= 0.5;
    }
  }
  // A remainder within 0.01 of 1 is dropped, so 2.01 gives a single 2.0 and the clip ends slightly
  // long.
  if (std::fabs(factor - 1.0) > 0.01) stages.push_back(factor);
  return stages;
}

std::vector<std::string> speedup_chain(const PreparedCue& cue) {
  // Without a measured length or a slot there is no ratio to form, so the clip keeps its speed.
  // This is also the case when alignment is off and next() leaves both unset.
  if (!cue.actual || *cue.actual == 0.0 || !cue.target || json::is_falsy(*cue.target)) return {};
  std::optional<double> target = json::number_value(*cue.target);
  if (!target) {
    throw std::runtime_error(fmt::format("segment {}: the slot length {} is not a number", cue.index,
                                         json::dumps(*cue.target)));
  }
  double actual = *cue.actual;
  // Clips are sped up but not slowed down, and an overrun of up to 0.1 s is let through: 2.05 s in
  // a 2 s slot stays, 3 s gives a factor of 1.5. The negated form also sends NaN to the empty
  // result.
  if (!(*target > 0.0) || !(actual > *target + 0.1)) return {};
  std::vector<std::string> chain;
  for (double stage : atempo_stages(actual / *target, false)) chain.push_back("atempo=" + num::repr(stage));
  return chain;
}

std::vector<std::string> _mixer_audio_command(const std::vector<PreparedCue>& items, int target_sr,
                                              const std::string& ffmpeg) {
  // -y matters for retries: after a failed run the halves write to the same file names, which may
  // already exist.
  std::vector<std::string> argv = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-filter_threads", "1", "-filter_complex_threads", "1"};
  for (const PreparedCue& cue : items) {
    // FFmpeg applies such options to the file that follows, so this limits the decoder; the later
    // -threads 1 limits the encoder.
    argv.insert(argv.end(), {"-threads", "1", "-i", paths::media_arg(cue.source)});
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Output k takes the first audio stream of input k, so inputs and outputs must be listed in
    // the same order.
    argv.insert(argv.end(), {"-map", fmt::format("{}:a:0", k)});
    std::vector<std::string> chain = speedup_chain(items[k]);
    if (!chain.empty()) {
      std::string filters;
      for (const std::string& f : chain) filters += (filters.empty() ? "" : ",") + f;
      argv.insert(argv.end(), {"-af", filters});
    }
    argv.insert(argv.end(), {"-ar", std::to_string(target_sr), "-ac", "2", "-c:a", "pcm_s16le", "-threads", "1",
                             paths::media_arg(items[k].prepared)});
  }
  return argv;
}

std::size_t _command_line_length(const std::vector<std::string>& argv) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i) ++units;  // the separating space
    bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quoted) units += 2;
    // What a backslash costs depends on what follows it, so a run of them is held back until the
    // next character or the end.
    std::size_t backslashes = 0;
    for (std::size_t pos = 0; pos < arg.size();) {
      text::CodePoint cp = text::decode_one(arg, pos);
      pos += cp.size;
      if (cp.valid && cp.cp == U'\\') {
        ++backslashes;
        continue;
      }
      if (cp.valid && cp.cp == U'"') {
        units += backslashes * 2 + 2;  // doubled backslashes, then \"
      } else {
        // An undecodable byte stands for one unit each, as Python's
        // surrogate escapes do.
        units += backslashes + (cp.valid ? (cp.cp > 0xFFFF ? 2 : 1) : cp.size);
      }
      backslashes = 0;
    }
    // At the end of a quoted argument backslashes are doubled, or the last would escape the
    // closing quote.
    units += quoted ? backslashes * 2 : backslashes;
  }
  return units;
}

std::vector<PreparedCue> _prepare_mixer_audio_group(const std::vector<PreparedCue>& items, int target_sr,
                                                    const std::string& ffmpeg) {
  std::vector<std::string> argv = _mixer_audio_command(items, target_sr, ffmpeg);
  // A single cue cannot be split, so it is tried whatever its length.
  if (items.size() > 1 && _command_line_length(argv) > _MIXER_AUDIO_COMMAND_LIMIT) {
    return split_and_convert(items, target_sr, ffmpeg);
  }
  std::string error;
  try {
    proc::Options options;
    options.output = proc::Output::Separate;
    proc::Result r = proc::run(argv, options);
    // Success of the process vouches for the whole group, so the cues are returned unchanged.
    if (r.ok()) return items;
    error = run_failure(ffmpeg, r);
  } catch (const proc::SpawnError& e) {
    error = e.what();
  }
  // One bad clip fails the run for its neighbours too. With one bad clip among eight, the runs
  // take 8, then 4 and 4, 2 and 2, 1 and 1 cues, and seven come back.
  if (items.size() > 1) return split_and_convert(items, target_sr, ffmpeg);
  print_flushed(fmt::format("[Mixer] Error preparing segment {}: {}", items.front().index, error));
  // The bad cue is reported and left out; the mix goes on without it.
  return {};
}

MixerAudioBatches::MixerAudioBatches(const Json& audio_segments, int target_sr, std::int64_t total_samples,
                                     bool align, std::string ffmpeg, std::string ffprobe)
    : segments_(audio_segments),
      target_sr_(target_sr),
      total_samples_(total_samples),
      align_(align),
      ffmpeg_(std::move(ffmpeg)),
      ffprobe_(std::move(ffprobe)) {
  if (!segments_.is_array()) throw std::runtime_error("the dubbed segment list is not a JSON array");
}

MixerAudioBatches::~MixerAudioBatches() = default;

std::optional<std::vector<PreparedCue>> MixerAudioBatches::next() {
  // Gives up the previous batch's folder first, so the caller must be done with those files before
  // asking for more.
  folder_.reset();
  const std::size_t n = segments_.size();
  if (offset_ >= n) return std::nullopt;
  folder_ = std::make_unique<outfile::ScratchFolder>(files::system_temp_dir(), "mixer_audio");
  const std::size_t stop = std::min(offset_ + _MIXER_AUDIO_BATCH_SIZE, n);
  std::vector<PreparedCue> cues;
  for (std::size_t i = offset_; i < stop; ++i) {
    const Json& segment = segments_[i];
    if (!segment.is_object()) throw std::runtime_error(fmt::format("segment {} is not a JSON object", i));
    double s = segment_start_seconds(segment, i);
    // floor(s * rate) >= total exactly when s * rate >= total.
    if (s * target_sr_ >= static_cast<double>(total_samples_)) {
      // For a ten-second video at 44100 Hz the total is 441000, so a start of 10.0 is skipped.
      // This comes before the slot and path are looked at, so faults in those do not stop a
      // skipped segment.
      print_flushed(fmt::format("[Mixer] Warning: Segment {} starts after video ends. Skipping.", i));
      continue;
    }
    // Worked out even when alignment is off, so an end that is not a number stops the batch either
    // way.
    Json slot = slot_length(segment, i);
    auto path = segment.find("path");
    if (path == segment.end()) throw std::runtime_error(fmt::format("segment {} has no path", i));
    if (!path->is_string()) throw std::runtime_error(fmt::format("segment {}: path is not text", i));
    PreparedCue cue;
    cue.index = i;
    // Points into the segment array, which therefore has to outlive the returned cues.
    cue.segment = &segment;
    cue.source = path->get<std::string>();
    if (align_) {
      cue.target = slot;
      cue.actual = _mixer_audio_duration(cue.source, ffprobe_);
    }
    // The index counts over the whole list, so names within a folder do not clash.
    cue.prepared = (*folder_ / fmt::format("cue-{}.wav", i)).string();
    cues.push_back(std::move(cue));
  }
  // The range is counted from 1 and includes skipped segments.
  print_flushed(fmt::format("[Mixer] Preparing audio {}-{}/{}", offset_ + 1, stop, n));
  offset_ = stop;
  // An empty batch is not the end of the list, which is nullopt; it also must not reach the
  // conversion, which reads the front cue on failure.
  if (cues.empty()) return std::vector<PreparedCue>{};
  return _prepare_mixer_audio_group(cues, target_sr_, ffmpeg_);
}

bool align_audio(const std::string& input_path, const std::string& output_path, double target_duration_sec) {
  std::optional<double> duration = get_audio_duration(input_path);
  if (!duration) {
    print_flushed("Could not determine input audio duration.");
    return false;
  }
  // Written as a negation so that NaN is refused as well.
  if (!(target_duration_sec > 0.0)) {
    print_flushed("Target duration must be positive.");
    return false;
  }
  std::vector<std::string> filters;
  try {
    // 1 s stretched to 4 s is a factor of 0.25, two stages of 0.5. An infinite target gives 0,
    // which atempo_stages rejects.
    for (double stage : atempo_stages(*duration / target_duration_sec, true)) {
      filters.push_back("atempo=" + num::repr(stage));
    }
  } catch (const std::invalid_argument& e) {
    print_flushed(std::string("FFmpeg Error: ") + e.what());
    return false;
  }
  // FFmpeg writes to a temporary path, and commit() is reached after a successful run alone, so a
  // failure does not put a partial file at output_path.
  outfile::PendingOutput out(output_path);
  std::vector<std::string> argv = {ffmpeg_exe(), "-nostdin", "-i", paths::media_arg(input_path)};
  // A clip already within 0.01 of the wanted ratio has no stages and is converted without a
  // filter.
  if (!filters.empty()) {
    std::string chain;
    for (const std::string& f : filters) chain += (chain.empty() ? "" : ",") + f;
    argv.insert(argv.end(), {"-filter:a", chain});
  }
  argv.insert(argv.end(), {paths::media_arg(out.temp_path().string()), "-y"});
  proc::Options options;
  options.output = proc::Output::Separate;
  proc::Result r = proc::run(argv, options);
  if (!r.ok()) {
    print_flushed("FFmpeg Error: " + text::decode_lossy(r.error));
    return false;
  }
  out.commit();
  return true;
}

}  // namespace qvn::render
