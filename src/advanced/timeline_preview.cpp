/*
 * Turns a timeline plan into an ordered JSON object, and builds such a plan for a video and its
 * speech segments without rendering. The strategy name is checked first, then a temporary
 * workspace is opened, the timeline is prepared inside it, and the resulting plan is serialised
 * before the workspace closes. Serialisation works on integer frame and sample positions and
 * derives each cue's and chunk's output seconds from them by one division, so the two forms of a
 * position agree. Only the plan leaves the workspace; nothing in the returned object is read from
 * it afterwards.
 */
#include "advanced/timeline_preview.h"

#include <stdexcept>
#include <utility>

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

// Members appended in order to an object reserved for them: no look-up of
// keys already there (each key is written once) and no regrowth.
class ObjectBuilder {
 public:
  // members_ refers to the storage inside value_, so value_ must be declared, and therefore
  // initialised, first.
  explicit ObjectBuilder(std::size_t members) : value_(Json::object()), members_(value_.get_ref<Json::object_t&>()) {
    members_.reserve(members);
  }
  template <typename T>
  ObjectBuilder& add(const char* key, T&& value) {
    // Appending skips the search for an existing key, so a repeated name here would produce a
    // second entry rather than replace the first.
    members_.emplace_back(key, Json(std::forward<T>(value)));
    return *this;
  }
  // Empties the builder; calling add() after this would write into a moved-from value.
  Json take() { return std::move(value_); }

 private:
  Json value_;
  Json::object_t& members_;
};

// Positions go out twice, as integers and as seconds: visual frame 45 at 30 fps also appears as
// 1.5, and audio sample 66150 at 44100 Hz also as 1.5. The source seconds are copied from the cue,
// not derived from its frames.
Json cue_object(const timeline::PlannedCue& cue, const timeline::TimelinePlan& plan) {
  ObjectBuilder c(17);
  c.add("index", cue.index)
      .add("text", cue.text)
      .add("source_start", cue.source_start)
      .add("source_end", cue.source_end)
      .add("source_start_frame", cue.source_start_frame)
      .add("source_end_frame", cue.source_end_frame)
      .add("visual_start", quotient(cue.visual_start_frame, plan.fps))
      .add("visual_end", quotient(cue.visual_end_frame, plan.fps))
      .add("visual_start_frame", cue.visual_start_frame)
      .add("visual_end_frame", cue.visual_end_frame)
      .add("audio_start", quotient(cue.audio_start_sample, plan.sample_rate))
      .add("audio_end", quotient(cue.audio_end_sample, plan.sample_rate))
      .add("audio_start_sample", cue.audio_start_sample)
      .add("audio_end_sample", cue.audio_end_sample)
      .add("audio_samples", cue.audio_samples)
      .add("leading_borrow_frames", cue.leading_borrow_frames)
      .add("stretch_frames", cue.stretch_frames);
  return c.take();
}

// A chunk without a cue still writes its cue_index key, as null, so the key list is the same for
// each kind of chunk.
Json chunk_object(const timeline::TimelineChunk& chunk, const timeline::TimelinePlan& plan) {
  ObjectBuilder c(11);
  c.add("kind", timeline::to_string(chunk.kind))
      .add("source_start", chunk.source_start)
      .add("source_end", chunk.source_end)
      .add("source_start_frame", chunk.source_start_frame)
      .add("source_end_frame", chunk.source_end_frame)
      .add("output_start", quotient(chunk.output_start_frame, plan.fps))
      .add("output_end", quotient(chunk.output_end_frame, plan.fps))
      .add("output_start_frame", chunk.output_start_frame)
      .add("output_end_frame", chunk.output_end_frame)
      .add("cue_index", chunk.cue_index ? Json(*chunk.cue_index) : Json(nullptr))
      .add("stretch_frames", chunk.stretch_frames);
  return c.take();
}

}  // namespace

Json _serialize_timeline_plan(const timeline::TimelinePlan& plan) {
  // The plan's cues carry borrowing and stretch one by one; these sums become the plan-wide totals
  // and stay 0 when there are no cues.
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
  cues.get_ref<Json::array_t&>().reserve(plan.cues.size());
  for (const timeline::PlannedCue& cue : plan.cues) cues.push_back(cue_object(cue, plan));
  p["cues"] = std::move(cues);
  Json chunks = Json::array();
  chunks.get_ref<Json::array_t&>().reserve(plan.chunks.size());
  for (const timeline::TimelineChunk& chunk : plan.chunks) chunks.push_back(chunk_object(chunk, plan));
  p["chunks"] = std::move(chunks);
  return p;
}

Json build_render_timeline_preview(const std::string& video_path, const Json& audio_segments,
                                   const std::string& strategy, double tts_volume,
                                   const std::optional<std::string>& prepared_cache) {
  // An empty strategy is treated as the automatic speed-up and gets the same message, so this test
  // must come before the general one below.
  if (strategy.empty() || strategy == "auto_speedup") {
    throw std::invalid_argument("自动加速不使用高级时间计划，无法生成该模式的时间预演");
  }
  if (strategy != "freeze_frame" && strategy != "frame_blend" && strategy != "rife") {
    throw std::invalid_argument("不支持的高级渲染策略: " + strategy);
  }
  // Opened only after the strategy is accepted, so a refused call leaves no work directory behind.
  timeline::RenderWorkspace workspace;
  // Closing on the way out, whatever happens: the destructor does it too,
  // but close() also takes the registry lock so no sweep races the removal.
  struct Closer {
    // Declared after the workspace and so destroyed before it: close() runs while the workspace is
    // still alive. Exceptions are swallowed because one escaping a destructor would end the
    // process, and could hide the preparation's own error.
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
