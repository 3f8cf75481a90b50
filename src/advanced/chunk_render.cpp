/*
 * Builds one FFmpeg filter graph from a timeline plan and runs it as a single encode. The input is
 * first put on a fixed frame grid, then split into one branch per chunk; each branch is trimmed by
 * frame number and re-timed, and the branches are concatenated, with an optional subtitle filter
 * last. The graph parts are linked by text labels, so the names written by the split, the chunks
 * and the join have to agree. The finished graph is written to a script in the work folder before
 * FFmpeg starts, and the encoded file is then checked against the plan's frame count and rate.
 */
#include "advanced/chunk_render.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "advanced/renderer_constants.h"
#include "advanced/video_contract.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "render/ffmpeg_runner.h"
#include "render/render_profiles.h"

namespace qvn::advanced {

namespace {

std::string dec(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::string _sealed_source_filter(std::int64_t source_frames, std::int64_t fps) {
  // The endless cloned tail followed by the trim gives source_frames frames whether the input runs
  // short or long; setpts=N then renumbers them 0, 1, 2 in units of 1/fps.
  return "setpts=PTS-STARTPTS,fps=fps=" + dec(fps) +
         ":start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=" + dec(source_frames) +
         ",settb=expr=1/" + dec(fps) + ",setpts=N";
}

std::string _cfr_chunk_transform_filter(std::int64_t source_frames, std::int64_t target_frames,
                                        std::string_view mode, std::int64_t fps) {
  const std::int64_t s = source_frames, t = target_frames;
  std::string filter = "setpts=PTS-STARTPTS,settb=expr=1/" + dec(fps) + ",setpts=N";
  if (t <= s) return filter;
  if (mode == "frame_blend" && s >= 2 && t >= 2) {
    // Maps the first and last source frames onto the first and last target frames, so intervals
    // are counted, not frames: 60 to 90 gives 89/59 = 1.508474576271. The s >= 2 guard keeps the
    // divisor above zero.
    const double ratio = static_cast<double>(t - 1) / static_cast<double>(s - 1);
    // AVTB is a microsecond time base; in 1/fps units the stretched, fractional timestamps would
    // be rounded to whole frames before minterpolate sees them.
    filter += ",tpad=stop=2:stop_mode=clone,settb=AVTB,setpts=" + num::fixed(ratio, 12) +
              "*PTS,minterpolate=fps=" + dec(fps) + ":mi_mode=blend";
  }
  filter += ",tpad=stop=-1:stop_mode=clone,trim=end_frame=" + dec(t) + ",settb=expr=1/" + dec(fps) + ",setpts=N";
  return filter;
}

std::string single_pass_mode(std::string_view strategy) {
  if (strategy == "frame_blend" || strategy == "freeze_frame") return std::string(strategy);
  return "frame_blend";
}

SinglePassGraph _single_pass_filter_graph(const timeline::TimelinePlan& plan, std::string_view strategy,
                                          std::string_view subtitle_filter) {
  const std::size_t n = plan.chunks.size();
  if (n == 0) throw std::runtime_error("时间轴没有可渲染的视频片段");
  SinglePassGraph graph;
  const std::string normalized = "[0:v:0]" + _sealed_source_filter(plan.source_total_frames, plan.fps);
  if (n == 1) {
    graph.parts.push_back(normalized + "[source0]");
  } else {
    // A link label can be consumed once, so each chunk needs its own copy of the stream.
    std::string first = normalized + ",split=" + std::to_string(n);
    for (std::size_t i = 0; i < n; ++i) first += "[source" + std::to_string(i) + "]";
    graph.parts.push_back(std::move(first));
  }
  const std::string mode = single_pass_mode(strategy);
  for (std::size_t i = 0; i < n; ++i) {
    const timeline::TimelineChunk& chunk = plan.chunks[i];
    graph.parts.push_back("[source" + std::to_string(i) + "]trim=start_frame=" + dec(chunk.source_start_frame) +
                          ":end_frame=" + dec(chunk.source_end_frame) + "," +
                          _cfr_chunk_transform_filter(chunk.source_frames(), chunk.target_frames(), mode, plan.fps) +
                          "[chunk" + std::to_string(i) + "]");
  }
  if (n == 1) {
    graph.output_label = "[chunk0]";
  } else {
    std::string join;
    for (std::size_t i = 0; i < n; ++i) join += "[chunk" + std::to_string(i) + "]";
    join += "concat=n=" + std::to_string(n) + ":v=1:a=0,tpad=stop=-1:stop_mode=clone,trim=end_frame=" +
            dec(plan.total_frames) + ",settb=expr=1/" + dec(plan.fps) + ",setpts=N[outv]";
    graph.parts.push_back(std::move(join));
    graph.output_label = "[outv]";
  }
  if (!subtitle_filter.empty()) {
    graph.parts.push_back(graph.output_label + std::string(subtitle_filter) + "[subtitled]");
    graph.output_label = "[subtitled]";
  }
  return graph;
}

void _render_plan_single_pass(const std::string& video_path, const timeline::TimelinePlan& plan,
                              const std::string& output_path, const std::string& strategy,
                              const std::string& work_dir, const std::string& subtitle_filter) {
  const SinglePassGraph graph = _single_pass_filter_graph(plan, strategy, subtitle_filter);
  // Absolute, because FFmpeg runs in work_dir.
  const std::string script_path = paths::abspath(paths::join(work_dir, "timeline_filters.txt"));
  {
    std::string script;
    for (std::size_t i = 0; i < graph.parts.size(); ++i) {
      if (i) script += ";\n";
      script += graph.parts[i];
    }
    // Cleared so that a stale errno is not reported; EIO stands in when the stream fails without
    // setting it. Closing before the test flushes the text, so a late write error is caught too.
    errno = 0;
    std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
    out << script;
    out.close();
    if (!out) throw paths::OsError(errno ? errno : EIO, script_path);
  }
  std::vector<std::string> args = {"-i", paths::media_arg(paths::abspath(video_path)), "-/filter_complex",
                                   script_path, "-map", graph.output_label, "-an"};
  for (std::string& a : render::_render_video_encoder_args(_FINAL_CRF)) args.push_back(std::move(a));
  // The graph has already timed the frames, so passthrough stops FFmpeg from dropping or repeating
  // them. At 30 fps the 30000 timescale makes a frame exactly 1000 ticks.
  for (const char* a : {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-video_track_timescale", "30000"}) {
    args.push_back(a);
  }
  args.push_back(paths::abspath(output_path));
  render::_run_ffmpeg_command(args, "统一时间轴视频渲染", work_dir);
  _assert_exact_video_contract(output_path, plan.total_frames, plan.fps);
}

}  // namespace qvn::advanced
