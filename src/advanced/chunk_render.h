// The picture of a timeline plan: the source decoded once onto the 30 fps
// grid (the sealed source), every chunk cut from it by frame number and
// stretched to its target, the chunks joined, and one encode. Keeping one
// global sampling phase is what makes variable-rate, 29.97 fps and late-
// starting sources come out frame-exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "timeline/render_timeline.h"

namespace qvn::advanced {

// setpts=PTS-STARTPTS,fps=fps=F:start_time=0:round=near,
// tpad=stop=-1:stop_mode=clone,trim=end_frame=N,settb=expr=1/F,setpts=N
std::string _sealed_source_filter(std::int64_t source_frames, std::int64_t fps = 30);

// Re-times one chunk cut from the sealed source and stretches it from
// source_frames to target_frames: "freeze_frame" holds the last frame,
// "frame_blend" (with at least 2 source and 2 target frames) slows the
// whole chunk with blended in-between frames. Never shortens.
std::string _cfr_chunk_transform_filter(std::int64_t source_frames, std::int64_t target_frames,
                                        std::string_view mode, std::int64_t fps = 30);

// The single-pass graph: its parts (written to the script joined by ";\n")
// and the label the encoder maps.
struct SinglePassGraph {
  std::vector<std::string> parts;
  std::string output_label;
};

// "freeze_frame" and "frame_blend" as they are; any other strategy renders
// as "frame_blend".
std::string single_pass_mode(std::string_view strategy);

// Throws std::runtime_error "时间轴没有可渲染的视频片段" for a plan
// without chunks.
SinglePassGraph _single_pass_filter_graph(const timeline::TimelinePlan& plan, std::string_view strategy,
                                          std::string_view subtitle_filter = "");

// Renders the plan's picture into output_path (silent H.264, yuv420p, CRF
// 18 with the render profile), with the graph in work_dir/
// "timeline_filters.txt" and FFmpeg run in work_dir (so a subtitle filter
// names its file relative to it), then holds the file to exactly
// total_frames at fps/1. Errors: the runner's "统一时间轴视频渲染失败 (exit
// ...", the contract error, the empty-plan error. Prints no progress.
void _render_plan_single_pass(const std::string& video_path, const timeline::TimelinePlan& plan,
                              const std::string& output_path, const std::string& strategy,
                              const std::string& work_dir, const std::string& subtitle_filter = "");

}  // namespace qvn::advanced
