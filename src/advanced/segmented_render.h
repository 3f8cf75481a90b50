// The segmented render of a timeline plan: the source cut into one clip per
// chunk (in batches, every batch decoding through the same sealed 30 fps
// chain as the single pass, so boundaries fall on the same frames), each
// stretched cue chunk re-encoded to its target length, and one final join
// that fixes the frame total, tags colours for interpolation and burns
// subtitles. Memory stays bounded by one chunk's work; disk use grows with
// the timeline (every clip stays until the workspace goes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "advanced/renderer_constants.h"
#include "timeline/render_timeline.h"

namespace qvn::advanced {

// Chunks cut per FFmpeg run (so -segment_frames holds at most 511 numbers).
inline constexpr std::size_t _SOURCE_SEGMENT_BATCH = 512;

// "source_0001_" style prefix of batch `batch_number` (from 1; more than
// four digits when needed) and the clip name of index `index` in it.
std::string source_clip_name(std::size_t batch_number, std::size_t index);

// The segment muxer's output pattern for a batch: the folder with every '%'
// doubled, then "source_<batch>_%05d.mp4".
std::string segment_output_pattern(const std::string& work_dir, std::size_t batch_number);

// "0" then ",<boundary / fps>" with exactly 9 decimals for each boundary.
std::string forced_key_frame_times(const std::vector<std::int64_t>& boundaries, std::int64_t fps);

// Cuts the plan's chunks from the sealed source into work_dir, one clip per
// chunk in plan order (paths returned absolute). force_bt709 first brings
// the source to BT.709 limited range. Throws the runner's "统一源帧生成" /
// "统一源帧切片" errors, "源视频切片数量不一致" when a clip is missing or under
// 1024 bytes, and the colour probe's error.
std::vector<std::string> _encode_normalized_source_segments(const std::string& video_path,
                                                            const timeline::TimelinePlan& plan,
                                                            const std::string& work_dir, bool force_bt709 = false);

// Re-encodes one source clip from source_frames to exactly target_frames
// frames at fps/1 ("freeze_frame" or "frame_blend"), then holds it to that.
void _encode_normalized_chunk(const std::string& input_path, std::int64_t source_frames, std::int64_t target_frames,
                              const std::string& output_path, std::string_view mode,
                              std::int64_t fps = _ADVANCED_OUTPUT_FPS);

// Every clip's own frame count against the frames the plan gives it, so a
// mis-cut clip fails before the join instead of shifting every later
// picture against the audio. Throws "视频片段帧数不一致: <name> expected=<n>,
// actual=<m>".
void _assert_clip_frame_counts(const std::vector<std::string>& clips, const std::vector<std::int64_t>& frames);

// The join's "-vf" chain.
std::string concat_video_filter(std::int64_t total_frames, std::int64_t fps, bool force_bt709,
                                std::string_view subtitle_filter);

// Joins clips (all directly in work_dir) in decoded frame order into the
// silent video output_path with exactly total_frames frames at fps/1, CRF
// 18, FFmpeg run in work_dir. Throws "没有可拼接的视频片段", the runner's
// "视频片段统一拼接" error, the contract error and, with force_bt709, the
// colour contract error under "RIFE 拼接视频".
void _concat_timeline_clips(const std::vector<std::string>& clips, std::int64_t total_frames,
                            const std::string& output_path, std::int64_t fps, const std::string& work_dir,
                            bool force_bt709 = false, const std::string& subtitle_filter = "");

// The percentage after `done` of `total` chunks: 15 + 55 x done / total.
int segmented_progress(std::size_t done, std::size_t total);

// The whole segmented render of plan into output_path; prints "[PROGRESS] "
// 15 + 55 x done / chunks as chunks finish (each value once, 70 last). "rife" colour-normalises the
// source and interpolates stretched cue chunks; "freeze_frame" freezes;
// anything else blends.
void _render_plan_segmented(const std::string& video_path, const timeline::TimelinePlan& plan,
                            const std::string& output_path, const std::string& strategy, const std::string& work_dir,
                            const std::string& subtitle_filter = "");

}  // namespace qvn::advanced
