// The advanced merge: one exact plan, its picture rendered on the 30 fps
// clock, its master speech track on the sample clock, both muxed into a
// temporary beside the destination, verified against the plan, and only
// then moved over the destination. Every intermediate file lives in one
// render workspace that is removed whatever happens.
#include "render/advanced_merge.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "advanced/final_mux.h"
#include "advanced/master_track.h"
#include "advanced/renderer_constants.h"
#include "advanced/segmented_render.h"
#include "advanced/chunk_render.h"
#include "advanced/timeline_preparation.h"
#include "advanced/video_contract.h"
#include "base/console.h"
#include "base/fatal_signal.h"
#include "base/numbers.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "cli/failure_text.h"
#include "interpolation/visual_check.h"
#include "render/output_replace.h"
#include "render/subtitle_burn.h"
#include "timeline/render_workspace.h"

namespace qvn::render {

namespace {

using advanced::PreparedTimeline;
using timeline::TimelinePlan;

void say(const std::string& line) { console::print_line_flushed(line); }

void print_plan(const TimelinePlan& plan) {
  std::int64_t borrowed = 0;
  std::int64_t stretched = 0;
  for (const timeline::PlannedCue& cue : plan.cues) {
    borrowed += cue.leading_borrow_frames;
    stretched += cue.stretch_frames;
  }
  say(fmt::format("[Timeline] source={} frames, borrowed-leading={}, stretched={}, output={} frames ({}s)",
                  plan.source_total_frames, borrowed, stretched, plan.total_frames, num::fixed(plan.duration(), 3)));
  for (const timeline::PlannedCue& cue : plan.cues) {
    say(fmt::format("[Timeline] cue={} source={} audio={}s leading={} stretch={}", cue.index, cue.source_frames(),
                    num::fixed(static_cast<double>(cue.audio_samples) / static_cast<double>(plan.sample_rate), 3),
                    cue.leading_borrow_frames, cue.stretch_frames));
  }
}

void render_and_replace(const std::string& video_path, const json::Json& audio_segments,
                        const std::string& output_path, const std::string& strategy,
                        const AdvancedMergeOptions& options, const std::string& work_dir) {
  say("[PROGRESS] 5");
  PreparedTimeline prepared = advanced::_prepare_advanced_timeline(video_path, audio_segments, work_dir,
                                                                   options.tts_volume, true, options.prepared_cache);
  const TimelinePlan& plan = prepared.plan;
  print_plan(plan);
  say("[PROGRESS] 15");

  const std::string concat_video = paths::join(work_dir, "timeline_video.mp4");
  std::string subtitle_filter;
  json::Json retained = json::Json::array();
  for (const json::Json& segment : prepared.retained_segments) retained.push_back(segment);
  if (_subtitles_enabled(options.subtitle_style, retained)) {
    say("[AdvancedMerge] Burning subtitles in the final timeline encode ...");
    subtitle_filter = _prepare_timeline_subtitle_filter(video_path, advanced::_subtitle_events_from_plan(plan),
                                                        options.subtitle_style, work_dir);
  }
  if (strategy == "rife" || plan.chunks.size() > advanced::_MAX_SINGLE_PASS_CHUNKS) {
    if (strategy != "rife") {
      say(fmt::format("[Timeline] {} chunks exceeds single-pass limit {}; using bounded segmented render.",
                      plan.chunks.size(), advanced::_MAX_SINGLE_PASS_CHUNKS));
    }
    advanced::_render_plan_segmented(video_path, plan, concat_video, strategy, work_dir, subtitle_filter);
  } else {
    advanced::_render_plan_single_pass(video_path, plan, concat_video, strategy, work_dir, subtitle_filter);
    say("[PROGRESS] 70");
  }

  const std::string master_audio = paths::join(work_dir, "master_audio.wav");
  advanced::_write_master_audio(plan, prepared.prepared_audio, master_audio);
  say("[PROGRESS] 82");

  // A temporary of this run alone (a fixed name would be shared by two runs
  // for one destination); a killed run's is removed by the next one.
  outfile::PendingOutput final_output(output_path);
  const std::string final_output_path = final_output.temp_path().string();
  advanced::_mux_master_audio(concat_video, master_audio, final_output_path, options.bgm_path, options.bgm_volume);
  advanced::_assert_exact_video_contract(final_output_path, plan.total_frames);
  if (strategy == "rife") {
    // The muxed picture against the rendered one, frame by frame.
    interpolation::_assert_rife_visual_contract(concat_video, final_output_path, plan.total_frames,
                                                plan.total_frames, static_cast<int>(plan.fps));
  }
  say("[PROGRESS] 95");
  commit_with_retry(final_output, "AdvancedMerge");
  say("[PROGRESS] 100");
  say("Advanced merge complete: " + output_path);
}

}  // namespace

bool merge_video_advanced(const std::string& video_path, const json::Json& audio_segments,
                          const std::string& output_path, const std::string& strategy,
                          const AdvancedMergeOptions& options) {
  say("[AdvancedMerge] Starting with strategy: " + strategy);
  timeline::RenderWorkspace workspace;
  // A stop signal removes the workspace too (it may hold gigabytes); a
  // killed run leaves it to the next workspace's sweep.
  fatal::Removal workspace_removal(workspace.path(), fatal::Kind::Folder);
  try {
    render_and_replace(video_path, audio_segments, output_path, strategy, options, workspace.path());
  } catch (const std::exception& e) {
    const std::string cause = e.what();
    say("Advanced merge failed: " + cause);
    console::print_line(cli::failure_trace(e), console::Stream::Err);
    try {
      workspace.close();
    } catch (const std::exception&) {
      // The lease is released with the object; the next workspace sweeps it.
    }
    if (cause.find(OUTPUT_FILE_BUSY_MESSAGE) != std::string::npos) throw std::runtime_error(OUTPUT_FILE_BUSY_MESSAGE);
    throw std::runtime_error("高级合并异常: " + cause);
  }
  try {
    workspace.close();
  } catch (const std::exception&) {
  }
  return true;
}

}  // namespace qvn::render
