#include "advanced/timeline_preview.h"

#include <stdexcept>

#include "advanced/timeline_preparation.h"
#include "timeline/render_timeline_detail.h"
#include "timeline/render_workspace.h"

namespace qvn::advanced {

using json::Json;

namespace {

// Python's true division of two integers: the correctly rounded quotient.
double quotient(std::int64_t numerator, std::int64_t denominator) {
  return timeline::detail::true_divide(numerator, denominator);
}

Json cue_object(const timeline::PlannedCue& cue, const timeline::TimelinePlan& plan) {
  Json c = Json::object();
  c["index"] = cue.index;
  c["text"] = cue.text;
  c["source_start"] = cue.source_start;
  c["source_end"] = cue.source_end;
  c["source_start_frame"] = cue.source_start_frame;
  c["source_end_frame"] = cue.source_end_frame;
  c["visual_start"] = quotient(cue.visual_start_frame, plan.fps);
  c["visual_end"] = quotient(cue.visual_end_frame, plan.fps);
  c["visual_start_frame"] = cue.visual_start_frame;
  c["visual_end_frame"] = cue.visual_end_frame;
  c["audio_start"] = quotient(cue.audio_start_sample, plan.sample_rate);
  c["audio_end"] = quotient(cue.audio_end_sample, plan.sample_rate);
  c["audio_start_sample"] = cue.audio_start_sample;
  c["audio_end_sample"] = cue.audio_end_sample;
  c["audio_samples"] = cue.audio_samples;
  c["leading_borrow_frames"] = cue.leading_borrow_frames;
  c["stretch_frames"] = cue.stretch_frames;
  return c;
}

Json chunk_object(const timeline::TimelineChunk& chunk, const timeline::TimelinePlan& plan) {
  Json c = Json::object();
  c["kind"] = timeline::to_string(chunk.kind);
  c["source_start"] = chunk.source_start;
  c["source_end"] = chunk.source_end;
  c["source_start_frame"] = chunk.source_start_frame;
  c["source_end_frame"] = chunk.source_end_frame;
  c["output_start"] = quotient(chunk.output_start_frame, plan.fps);
  c["output_end"] = quotient(chunk.output_end_frame, plan.fps);
  c["output_start_frame"] = chunk.output_start_frame;
  c["output_end_frame"] = chunk.output_end_frame;
  c["cue_index"] = chunk.cue_index ? Json(*chunk.cue_index) : Json(nullptr);
  c["stretch_frames"] = chunk.stretch_frames;
  return c;
}

}  // namespace

Json _serialize_timeline_plan(const timeline::TimelinePlan& plan) {
  std::int64_t borrowed = 0;
  std::int64_t stretched = 0;
  for (const timeline::PlannedCue& cue : plan.cues) {
    borrowed += cue.leading_borrow_frames;
    stretched += cue.stretch_frames;
  }
  Json p = Json::object();
  p["fps"] = plan.fps;
  p["sample_rate"] = plan.sample_rate;
  p["source_duration"] = quotient(plan.source_total_frames, plan.fps);
  p["output_duration"] = plan.duration();
  p["source_total_frames"] = plan.source_total_frames;
  p["total_frames"] = plan.total_frames;
  p["total_samples"] = plan.total_samples;
  p["guard_frames"] = plan.guard_frames;
  p["max_leading_borrow_frames"] = plan.max_leading_borrow_frames;
  p["borrowed_leading_frames"] = borrowed;
  p["stretched_frames"] = stretched;
  Json cues = Json::array();
  for (const timeline::PlannedCue& cue : plan.cues) cues.push_back(cue_object(cue, plan));
  p["cues"] = std::move(cues);
  Json chunks = Json::array();
  for (const timeline::TimelineChunk& chunk : plan.chunks) chunks.push_back(chunk_object(chunk, plan));
  p["chunks"] = std::move(chunks);
  return p;
}

Json build_render_timeline_preview(const std::string& video_path, const Json& audio_segments,
                                   const std::string& strategy, double tts_volume,
                                   const std::optional<std::string>& prepared_cache) {
  if (strategy.empty() || strategy == "auto_speedup") {
    throw std::invalid_argument("自动加速不使用高级时间计划，无法生成该模式的时间预演");
  }
  if (strategy != "freeze_frame" && strategy != "frame_blend" && strategy != "rife") {
    throw std::invalid_argument("不支持的高级渲染策略: " + strategy);
  }
  timeline::RenderWorkspace workspace;
  // Closing on the way out, whatever happens: the destructor does it too,
  // but close() also takes the registry lock so no sweep races the removal.
  struct Closer {
    timeline::RenderWorkspace& w;
    ~Closer() {
      try {
        w.close();
      } catch (...) {
      }
    }
  } closer{workspace};
  PreparedTimeline prepared = _prepare_advanced_timeline(video_path, audio_segments, workspace.path(), tts_volume,
                                                         /*apply_speedup=*/false, prepared_cache);
  return _serialize_timeline_plan(prepared.plan);
}

}  // namespace qvn::advanced
