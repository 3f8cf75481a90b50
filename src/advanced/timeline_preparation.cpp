/*
 * Turns a list of dubbed segments into cues with measured speech and then into a render plan.
 * Segments are sorted by start, and each one that begins inside the picture gets prepared audio, a
 * sample count and a source interval cut at the picture's end. The speed-up planner then sees the
 * whole cue list, its factors replace some sample counts, and only after that is the plan built,
 * so it rests on the final lengths. The cue index ties the results together: it is the position in
 * the cue list and in retained_segments and the key in prepared_audio.
 */
#include "advanced/timeline_preparation.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "advanced/prepared_audio.h"
#include "advanced/renderer_constants.h"
#include "advanced/video_contract.h"
#include "base/console.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "render/audio_duration.h"

namespace qvn::advanced {

using json::Json;

namespace {

constexpr std::int64_t kGuardFrames = 2;
constexpr std::int64_t kMaxLeadingBorrowMs = 500;

// A value the segment may lack: missing and null alike.
const Json* member(const Json& segment, const char* key) {
  auto it = segment.find(key);
  // The pointer aims into segment itself, so it is valid only while that object lives unchanged.
  return it == segment.end() || it->is_null() ? nullptr : &*it;
}

// float(segment.get(key) or 0): a missing or falsy value counts as 0; text
// that is no number throws std::invalid_argument.
double number_or_zero(const Json& segment, const char* key) {
  const Json* v = member(segment, key);
  return v == nullptr || json::is_falsy(*v) ? 0.0 : json::py_float(*v);
}

// The same where a value that is no number also counts as 0.
double number_or_zero_lenient(const Json& segment, const char* key) {
  try {
    // Used for "end" only: a bad end just moves slot_duration on to the speech length, while a bad
    // start goes through the strict version and ends the run.
    return number_or_zero(segment, key);
  } catch (const std::invalid_argument&) {
    return 0.0;
  }
}

// Python's max(a, b) and min(a, b): the first argument unless the second
// compares beyond it (so a NaN second argument loses).
double py_max(double a, double b) { return b > a ? b : a; }
double py_min(double a, double b) { return b < a ? b : a; }

std::string cue_file(const std::string& work_dir, std::int64_t index, const char* suffix) {
  return paths::join(work_dir, fmt::format("cue_{:05}{}.wav", index, suffix));
}

// The status of path when it names a regular file (links followed).
std::optional<struct stat> regular_file_status(const std::string& path) {
  struct stat st{};
  // An empty path is how the callers say that there is no cache or no usable audio path. A failed
  // stat counts as no file too.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The picture's duration, from one probe that also proves there is a
// picture: a file without a video stream gets no timeline.
double source_video_duration(const std::string& video_path) {
  const Json probe = render::probe_media(video_path);
  bool has_video = false;
  if (auto streams = probe.find("streams"); streams != probe.end() && streams->is_array()) {
    for (const Json& stream : *streams) {
      if (stream.is_object() && stream.value("codec_type", Json()) == "video") has_video = true;
    }
  }
  if (!has_video) throw std::runtime_error("无法核验视频帧数: 缺少视频流");
  return source_duration_from_probe(probe);
}

// Points into the caller's array, which must outlive the sorted list.
struct SortedSegment {
  double key;
  const Json* segment;
};

// The segments by start, stable; a NaN start sorts as 0, where it is placed.
std::vector<SortedSegment> sorted_segments(const Json& audio_segments) {
  if (!audio_segments.is_array()) throw std::invalid_argument("配音片段列表必须是 JSON 数组");
  std::vector<SortedSegment> sorted;
  sorted.reserve(audio_segments.size());
  for (std::size_t i = 0; i < audio_segments.size(); ++i) {
    const Json& segment = audio_segments[i];
    if (!segment.is_object()) throw std::invalid_argument(fmt::format("配音片段必须是 JSON 对象: index={}", i));
    double key = number_or_zero(segment, "start");
    // NaN compares false with everything, which would break the strict weak ordering that
    // std::stable_sort requires.
    sorted.push_back({std::isnan(key) ? 0.0 : key, &segment});
  }
  // Stability matters for equal starts: they keep their input order, and this order later decides
  // the cue numbers.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SortedSegment& a, const SortedSegment& b) { return a.key < b.key; });
  return sorted;
}

// The slot a segment claims on the source: its "duration", else end - start,
// else as long as its speech (at least one frame).
double slot_duration(const Json& segment, double start, std::int64_t audio_samples) {
  double slot = 0.0;
  if (const Json* duration = member(segment, "duration")) {
    try {
      slot = json::py_float(*duration);
    } catch (const std::invalid_argument&) {
      slot = 0.0;
    }
  }
  // With start 3.0, a duration of "abc" and end 4.0, slot is 0 here and becomes 1.0. An end before
  // the start gives a negative slot and falls through to the speech length.
  if (slot <= 0.0) slot = number_or_zero_lenient(segment, "end") - start;
  if (slot <= 0.0) {
    // 22050 samples at 44.1 kHz give 0.5 s. The one-frame floor takes over for speech shorter than
    // 1/30 s, so the slot is positive on this path.
    slot = py_max(static_cast<double>(audio_samples) / static_cast<double>(_ADVANCED_SAMPLE_RATE),
                  1.0 / static_cast<double>(_ADVANCED_OUTPUT_FPS));
  }
  return slot;
}

// The cue's prepared file and exact length: the cache entry when it is
// sound, else prepared afresh into the work folder and moved into the cache.
std::int64_t prepare_cue(const std::string& path, const struct stat& path_status, std::int64_t cue_index,
                         const std::string& work_dir, const std::optional<std::string>& cache_dir, double tts_volume,
                         std::string& prepared_path) {
  prepared_path = cue_file(work_dir, cue_index, "");
  const std::string cached_path =
      cache_dir ? _prepared_audio_cache_path(*cache_dir, path, path_status, tts_volume) : "";
  std::int64_t audio_samples = 0;
  if (regular_file_status(cached_path)) {
    try {
      // The path is switched after the count was read, so an entry that makes the reader throw
      // leaves the work file as the target.
      audio_samples = _read_prepared_sample_count(cached_path);
      prepared_path = cached_path;
    } catch (const std::exception& e) {
      console::print_line_flushed(std::string("[Timeline] 忽略损坏的预处理缓存: ") + e.what());
      audio_samples = 0;
    }
  }
  if (audio_samples != 0) return audio_samples;
  audio_samples = _prepare_tts_audio_pcm(path, prepared_path, tts_volume);
  if (!cached_path.empty()) {
    // One atomic replacing rename: a reader sees the old entry or the whole
    // new one, never a part.
    if (std::rename(prepared_path.c_str(), cached_path.c_str()) == 0) {
      prepared_path = cached_path;
    } else {
      // A failed rename, for instance across two file systems, costs only the reuse: prepared_path
      // still names the complete work file. errno is read first because later calls may change it.
      paths::OsError error(errno, prepared_path, cached_path);
      console::print_line_flushed(std::string("[Timeline] 预处理缓存写入失败，本次不复用: ") + error.what());
    }
  }
  return audio_samples;
}

}  // namespace

PreparedTimeline _prepare_advanced_timeline(const std::string& video_path, const Json& audio_segments,
                                            const std::string& work_dir, double tts_volume, bool apply_speedup,
                                            const std::optional<std::string>& cache_dir_option) {
  const std::optional<std::string> cache_dir = _ensure_prepared_cache(cache_dir_option);
  const double video_duration = source_video_duration(video_path);
  return prepare_timeline_on_source(video_duration, audio_segments, work_dir, tts_volume, apply_speedup, cache_dir);
}

PreparedTimeline prepare_timeline_on_source(double video_duration, const Json& audio_segments,
                                            const std::string& work_dir, double tts_volume, bool apply_speedup,
                                            const std::optional<std::string>& cache_dir) {
  const std::vector<SortedSegment> sorted = sorted_segments(audio_segments);
  // A ceiling that forgives a tiny rounding excess: 10 s at 30 fps give 300 and 10.01 s (300.3)
  // give 301, but 300.0000005 stays 300.
  const double source_frames = std::trunc(video_duration * static_cast<double>(_ADVANCED_OUTPUT_FPS) + 0.999999);

  std::vector<timeline::TimelineCueInput> cue_inputs;
  PreparedTimeline result;
  for (const SortedSegment& item : sorted) {
    const Json& segment = *item.segment;
    const double start = py_max(0.0, number_or_zero(segment, "start"));
    // The second test catches a start inside the duration that rounds to a frame past the last:
    // 9.99 s in a 10 s picture is 299.7, so frame 300 where 299 is the last. Skipping comes before
    // the path check, so a segment beyond the picture may lack its audio.
    if (start >= video_duration ||
        num::round_half_even(start * static_cast<double>(_ADVANCED_OUTPUT_FPS)) >= source_frames) {
      console::print_line_flushed("[Timeline] 跳过超出视频范围的片段: start=" + num::fixed(start, 3) + "s");
      continue;
    }
    const Json* path_value = member(segment, "path");
    const std::string path = path_value && path_value->is_string() ? path_value->get<std::string>() : "";
    const std::optional<struct stat> path_status = regular_file_status(path);
    if (!path_status) {
      throw std::runtime_error("TTS 音频不存在: " + (path_value ? json::py_str(*path_value) : std::string("None")));
    }
    // Counts kept segments only, so skipped ones leave no gap in the numbers.
    const auto cue_index = static_cast<std::int64_t>(cue_inputs.size());
    std::string prepared_path;
    const std::int64_t audio_samples = prepare_cue(path, *path_status, cue_index, work_dir, cache_dir, tts_volume, prepared_path);
    // A start of 9.98 s with a slot of 0.5 s would end at 10.48 and is cut to 10.0. A NaN slot
    // loses in py_min, and the cue then ends at video_duration.
    const double end = py_min(video_duration, start + slot_duration(segment, start, audio_samples));
    if (end <= start) throw std::runtime_error(fmt::format("字幕片段没有可用画面区间: cue={}", cue_index));
    const Json* text = member(segment, "text");
    timeline::TimelineCueInput cue;
    cue.index = cue_index;
    cue.source_start = start;
    cue.source_end = end;
    cue.audio_samples = audio_samples;
    cue.text = text == nullptr || json::is_falsy(*text) ? "" : json::py_str(*text);
    cue_inputs.push_back(std::move(cue));
    result.prepared_audio[cue_index] = prepared_path;
    result.retained_segments.push_back(segment);
  }
  if (cue_inputs.empty()) throw std::runtime_error("没有位于视频范围内的有效配音片段");

  // Holds a factor only for the cues to be shortened; the others keep their file and count.
  const std::map<std::int64_t, double> speedups =
      timeline::plan_micro_speedups(cue_inputs, video_duration, _ADVANCED_OUTPUT_FPS, _ADVANCED_SAMPLE_RATE,
                                    _MAX_MICRO_SPEEDUP, kMaxLeadingBorrowMs);
  if (!speedups.empty()) {
    for (timeline::TimelineCueInput& cue : cue_inputs) {
      auto factor = speedups.find(cue.index);
      if (factor == speedups.end()) continue;
      std::int64_t samples = 0;
      if (apply_speedup) {
        const std::string sped_path = cue_file(work_dir, cue.index, "_tempo");
        // The output is a new file in the work folder, so a cache entry used as input keeps the
        // speech at its original speed. The returned count replaces the one measured before.
        samples = _apply_micro_speedup(result.prepared_audio.at(cue.index), factor->second, sped_path);
        result.prepared_audio[cue.index] = sped_path;
      } else {
        // 132300 samples at a factor of 1.1 give 120273. prepared_audio still names the file at
        // original speed here, so in a preview the plan's count and the file's length differ.
        const double estimate = num::round_half_even(static_cast<double>(cue.audio_samples) / factor->second);
        samples = std::max<std::int64_t>(1, static_cast<std::int64_t>(estimate));
      }
      cue = cue.with_audio_samples(samples);
    }
    console::print_line_flushed(fmt::format("[Timeline] 微提速 {} 条配音（上限 {}x），先于画面拉伸消化超长{}",
                                            speedups.size(), num::fixed(_MAX_MICRO_SPEEDUP, 2),
                                            apply_speedup ? "" : "（预演：只估算不重编码）"));
  }
  result.plan = timeline::build_timeline_plan(cue_inputs, video_duration, _ADVANCED_OUTPUT_FPS, _ADVANCED_SAMPLE_RATE,
                                              kGuardFrames, kMaxLeadingBorrowMs);
  return result;
}

}  // namespace qvn::advanced
