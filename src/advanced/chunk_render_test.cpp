/*
 * Checks the chunk renderer on two levels. The first tests compare filter and graph text exactly,
 * without running FFmpeg. The later ones render real media and look at the result: one source
 * carries its frame number as black and white bars, so decoding an output frame tells which source
 * frame, or which blend of two neighbours, it shows. Further renders cover an odd-rate
 * late-starting source, burned subtitles and the failure paths, mostly through the frame count and
 * rate of the output or the error text.
 */
#include "advanced/chunk_render.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "advanced/video_contract.h"
#include "base/process.h"
#include "render/render_profiles.h"
#include "render/subtitle_burn.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/errors.h"
#include "testing/temp_dir.h"
#include "timeline/render_timeline.h"

namespace qvn::advanced {
namespace {

namespace fs = std::filesystem;
using timeline::ChunkKind;
using timeline::TimelineChunk;
using timeline::TimelineCueInput;
using timeline::TimelinePlan;

using testing::error_of;

// A plan of chunks given as (source start, source end, target frames).
TimelinePlan plan_of(std::int64_t source_total, const std::vector<std::array<std::int64_t, 3>>& chunks) {
  TimelinePlan plan;
  plan.fps = 30;
  plan.sample_rate = 44100;
  plan.source_total_frames = source_total;
  std::int64_t out = 0;
  for (const auto& [from, to, target] : chunks) {
    // Output ranges are laid end to end, each starting where the previous one stopped. The last
    // value is the stretch beyond the source length: 30 source frames with a target of 45 give 15,
    // and a target below the source length gives 0.
    plan.chunks.emplace_back(ChunkKind::gap, from / 30.0, to / 30.0, from, to, out, out + target, std::nullopt,
                             std::max<std::int64_t>(0, target - (to - from)));
    out += target;
  }
  plan.total_frames = out;
  // At 44100 Hz and 30 fps one frame lasts 1470 samples.
  plan.total_samples = out * 1470;
  return plan;
}

TEST(ChunkFilters, SealedSourceAndChunkTransformTexts) {
  EXPECT_EQ(_sealed_source_filter(900),
            "setpts=PTS-STARTPTS,fps=fps=30:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=900,"
            "settb=expr=1/30,setpts=N");
  struct Case {
    std::int64_t s, t;
    const char* mode;
    const char* filter;
  };
  // The cases cover the equal and shorter targets, which add no padding or trim, both stretch
  // modes, and the two ways a stretch falls back to holding the last frame: a single source frame,
  // and a mode other than "frame_blend". For 3 to 7 the ratio is 6/2 = 3.
  const Case cases[] = {
      {60, 60, "freeze_frame", "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N"},
      {60, 60, "frame_blend", "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N"},
      {60, 40, "frame_blend", "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N"},
      {60, 90, "freeze_frame",
       "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N,tpad=stop=-1:stop_mode=clone,trim=end_frame=90,settb=expr=1/30,"
       "setpts=N"},
      {60, 90, "frame_blend",
       "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N,tpad=stop=2:stop_mode=clone,settb=AVTB,setpts=1.508474576271*PTS,"
       "minterpolate=fps=30:mi_mode=blend,tpad=stop=-1:stop_mode=clone,trim=end_frame=90,settb=expr=1/30,setpts=N"},
      {1, 5, "frame_blend",
       "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N,tpad=stop=-1:stop_mode=clone,trim=end_frame=5,settb=expr=1/30,"
       "setpts=N"},
      {2, 3, "rife",
       "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N,tpad=stop=-1:stop_mode=clone,trim=end_frame=3,settb=expr=1/30,"
       "setpts=N"},
      {3, 7, "frame_blend",
       "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N,tpad=stop=2:stop_mode=clone,settb=AVTB,setpts=3.000000000000*PTS,"
       "minterpolate=fps=30:mi_mode=blend,tpad=stop=-1:stop_mode=clone,trim=end_frame=7,settb=expr=1/30,setpts=N"},
  };
  for (const Case& c : cases) EXPECT_EQ(_cfr_chunk_transform_filter(c.s, c.t, c.mode), c.filter) << c.s << " " << c.t;

  // Numbers in filters never follow the process locale.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    // Both locales write a decimal comma, which would also split the filter chain in the wrong
    // place. When neither is installed the check is skipped.
    EXPECT_NE(_cfr_chunk_transform_filter(60, 90, "frame_blend").find("setpts=1.508474576271*PTS"), std::string::npos);
    // The locale belongs to the whole process, so it is put back for the tests that run later.
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(ChunkFilters, SinglePassGraphTexts) {
  // The targets add up to 30 + 45 + 60 = 135, which is the trim expected after the join; only the
  // middle chunk is stretched.
  const TimelinePlan plan = plan_of(120, {{0, 30, 30}, {30, 60, 45}, {60, 120, 60}});
  const SinglePassGraph graph = _single_pass_filter_graph(plan, "freeze_frame");
  EXPECT_EQ(graph.parts,
            (std::vector<std::string>{
                "[0:v:0]setpts=PTS-STARTPTS,fps=fps=30:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,"
                "trim=end_frame=120,settb=expr=1/30,setpts=N,split=3[source0][source1][source2]",
                "[source0]trim=start_frame=0:end_frame=30,setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N[chunk0]",
                "[source1]trim=start_frame=30:end_frame=60,setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N,"
                "tpad=stop=-1:stop_mode=clone,trim=end_frame=45,settb=expr=1/30,setpts=N[chunk1]",
                "[source2]trim=start_frame=60:end_frame=120,setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N[chunk2]",
                "[chunk0][chunk1][chunk2]concat=n=3:v=1:a=0,tpad=stop=-1:stop_mode=clone,trim=end_frame=135,"
                "settb=expr=1/30,setpts=N[outv]",
            }));
  EXPECT_EQ(graph.output_label, "[outv]");

  // Subtitles come last; any other strategy renders as frame blending.
  const SinglePassGraph subtitled = _single_pass_filter_graph(plan, "rife", "ass=_timeline_subtitles.ass");
  // One source part, three chunks, the join and the subtitle step make six.
  ASSERT_EQ(subtitled.parts.size(), 6u);
  EXPECT_EQ(subtitled.parts[5], "[outv]ass=_timeline_subtitles.ass[subtitled]");
  EXPECT_EQ(subtitled.output_label, "[subtitled]");
  EXPECT_EQ(subtitled.parts[2], "[source1]trim=start_frame=30:end_frame=60," +
                                    _cfr_chunk_transform_filter(30, 45, "frame_blend") + "[chunk1]");

  // One chunk: no split and no join.
  const SinglePassGraph single = _single_pass_filter_graph(plan_of(90, {{0, 90, 100}}), "frame_blend");
  // With one chunk the graph has no final trim to the plan's total, so the chunk's own transform
  // settles the frame count.
  EXPECT_EQ(single.parts,
            (std::vector<std::string>{
                "[0:v:0]" + _sealed_source_filter(90) + "[source0]",
                "[source0]trim=start_frame=0:end_frame=90," + _cfr_chunk_transform_filter(90, 100, "frame_blend") +
                    "[chunk0]"}));
  EXPECT_EQ(single.output_label, "[chunk0]");

  std::vector<std::array<std::int64_t, 3>> many;
  // 256 chunks of two source frames, each stretched to three. The graph then has one source part,
  // 256 chunks and one join, 258 in all, or 259 with subtitles.
  for (std::int64_t i = 0; i < 256; ++i) many.push_back({2 * i, 2 * i + 2, 3});
  const TimelinePlan big = plan_of(512, many);
  EXPECT_EQ(_single_pass_filter_graph(big, "freeze_frame").parts.size(), 258u);
  const SinglePassGraph big_sub = _single_pass_filter_graph(big, "freeze_frame", "ass=s.ass");
  EXPECT_EQ(big_sub.parts.size(), 259u);
  // The two labels are 11 characters each, hence 22. The join sits at index 257, after the source
  // part and the 256 chunks.
  EXPECT_EQ(big_sub.parts[0].substr(big_sub.parts[0].size() - 22), "[source254][source255]");
  EXPECT_EQ(big_sub.parts[257].substr(0, 19), "[chunk0][chunk1][ch");

  EXPECT_EQ(error_of([] { _single_pass_filter_graph(plan_of(10, {}), "freeze_frame"); }),
            "时间轴没有可渲染的视频片段");
}

// ---------------------------------------------------------------------------
// Rendering a frame-index-coded source

constexpr int kWidth = 64, kHeight = 80, kBits = 10;  // one 8-row bar per bit of the frame index

// Row Y belongs to bar Y/8, and that bar is 235 when the matching bit of the frame number is set
// and 16 when it is not: frame 5, binary 101, lights bars 0 and 2. Ten bits count to 1023, enough
// for the 26 x 30 = 780 frames. The encode uses -qp 0 so that the bars reach the renderer
// undamaged.
const fs::path& coded_source() {
  static const fs::path p = testing::cached_media(
      "frame-index-30fps-26s.mp4",
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "nullsrc=s=64x80:r=30:d=26,format=gray,geq=lum='16+219*mod(floor(N/pow(2\\,floor(Y/8)))\\,2)',format=yuv420p",
       "-c:v", "libx264", "-qp", "0", "-preset", "ultrafast", "{out}"});
  return p;
}

// Each output frame's bars as 0..1 (0 = black, 1 = white).
std::vector<std::array<double, kBits>> decode_bars(const fs::path& video) {
  proc::Options options;
  // The raw pixels arrive on standard output, so FFmpeg's messages must not be mixed into them.
  options.output = proc::Output::Separate;
  proc::Result r = proc::run(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"}, options);
  EXPECT_TRUE(r.ok()) << r.error;
  const std::size_t size = kWidth * kHeight;
  // Frames have no header in this format; a frame is simply the next 64 x 80 bytes, and the
  // division gives their number.
  std::vector<std::array<double, kBits>> frames(r.output.size() / size);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (int b = 0; b < kBits; ++b) {
      double sum = 0;
      for (int x = 8; x < kWidth - 8; ++x) {
        // Reads the fifth of the bar's eight rows and leaves out 8 columns at each side, away from
        // edges that compression may smear. The cast matters where char is signed, as 235 would
        // otherwise turn negative.
        sum += static_cast<unsigned char>(r.output[f * size + (b * 8 + 4) * kWidth + x]);
      }
      // Averages the 48 sampled pixels and maps the luma range 16..235 onto 0..1.
      frames[f][b] = (sum / (kWidth - 16) - 16.0) / 219.0;
    }
  }
  return frames;
}

bool bit(std::int64_t index, int b) { return (index >> b) & 1; }

// Every output frame against the source frame (or, for frame blending, the
// pair of neighbouring source frames) that the plan puts there. Returns the
// number of frames that show a blend.
int check_frames(const TimelinePlan& plan, const std::string& mode, const std::vector<std::array<double, kBits>>& bars) {
  // Counts frames, not bars: a frame with several half-way bars adds one.
  int blended = 0;
  for (const TimelineChunk& chunk : plan.chunks) {
    const std::int64_t s = chunk.source_frames(), t = chunk.target_frames();
    for (std::int64_t k = 0; k < t; ++k) {
      const std::int64_t o = chunk.output_start_frame + k;
      // Without blending, output frame k shows source frame k until the chunk runs out, then its
      // last frame is held. Equal a and b mean that one exact frame is expected.
      std::int64_t a = chunk.source_start_frame + std::min(k, s - 1), b = a;
      // Has to match the condition under which the filter blends, or the wrong frames would be
      // expected.
      if (mode == "frame_blend" && t > s && s >= 2) {
        // Source frame j lands at output j x (t-1)/(s-1).
        const std::int64_t j = k * (s - 1) / (t - 1);
        a = chunk.source_start_frame + j;
        // A zero remainder means that k falls exactly on a source frame. With s = 3 and t = 7, k =
        // 3 shows frame 1 alone, while k = 4 lies between frames 1 and 2. The min keeps the
        // neighbour inside the chunk.
        b = (k * (s - 1)) % (t - 1) == 0 ? a : std::min(a + 1, chunk.source_end_frame - 1);
      }
      bool mixed = false;
      for (int bar = 0; bar < kBits; ++bar) {
        // Where both frames have the same bit the bar must stay within 0.15 of it; where they
        // differ, a value anywhere between black and white is accepted.
        const double lo = std::min(bit(a, bar), bit(b, bar)), hi = std::max(bit(a, bar), bit(b, bar));
        const double v = bars[static_cast<std::size_t>(o)][bar];
        EXPECT_TRUE(v > lo - 0.15 && v < hi + 0.15)
            << mode << ": output frame " << o << " bar " << bar << " = " << v << ", expected source " << a << ".." << b;
        // A bar that both frames agree on cannot count as mixed while it passes the check above,
        // because 0.15 is below the 0.25 limit.
        mixed = mixed || (v > 0.25 && v < 0.75);
      }
      blended += mixed;
    }
  }
  return blended;
}

// 128 cues of 0.1 s, one every 0.2 s; every other one speaks 0.45 s.
std::vector<TimelineCueInput> alternating_cues(int count) {
  std::vector<TimelineCueInput> cues;
  for (int i = 0; i < count; ++i) {
    const double start = 0.2 * i;
    // Both sample counts are at 44100 Hz: 4410 is 0.1 s, as long as the cue itself, and 19845 is
    // 0.45 s, so the odd cues need their picture stretched.
    cues.push_back({i, start, start + 0.1, (i % 2 ? 19845 : 4410), "cue"});
  }
  return cues;
}

TEST(SinglePassRender, EveryOutputFrameShowsThePlannedSourceFrame) {
  testing::ScopedEnv env(render::RENDER_PROFILE_ENV, "fast");
  // The first plan has one cue of 0.6 s with 2 s of speech. The second fills 128 x 0.2 = 25.6 s,
  // or 768 frames, which stays within the 780 frames of the coded source.
  const std::vector<std::pair<std::vector<TimelineCueInput>, double>> plans = {
      {{{0, 0.7, 1.3, 44100 * 2, "one"}}, 2.0},
      {alternating_cues(128), 25.6},
  };
  std::vector<std::size_t> chunk_counts;
  for (const auto& [cues, duration] : plans) {
    const TimelinePlan plan = timeline::build_timeline_plan(cues, duration, 30, 44100, 2, 500);
    chunk_counts.push_back(plan.chunks.size());
    for (const std::string mode : {"freeze_frame", "frame_blend"}) {
      testing::TempDir work;
      const fs::path out = work / "timeline_video.mp4";
      _render_plan_single_pass(coded_source().string(), plan, out.string(), mode, work.path().string());
      EXPECT_EQ(_probe_video_contract(out.string()), (VideoContract{plan.total_frames, "30/1"}));
      const auto bars = decode_bars(out);
      // Must stop the test on a mismatch, since check_frames indexes the decoded frames by output
      // position and would read past the end of a short list.
      ASSERT_EQ(static_cast<std::int64_t>(bars.size()), plan.total_frames);
      const int blended = check_frames(plan, mode, bars);
      if (mode == "freeze_frame") {
        EXPECT_EQ(blended, 0);
      } else {
        // At least one visible blend is required, so that output made only of repeated frames does
        // not pass as frame blending.
        EXPECT_GT(blended, 0);
      }
      EXPECT_TRUE(fs::exists(work / "timeline_filters.txt"));
    }
  }
  // The single cue gives three chunks, and the 128 cues give two per 0.2 s slot, so the second
  // plan also exercises a wide split and join.
  EXPECT_EQ(chunk_counts, (std::vector<std::size_t>{3, 256}));
}

TEST(SinglePassRender, OddSourcesStillGiveTheExactFrameCount) {
  // 29.97 fps starting at 1.5 s, and a source shorter than the plan's.
  const fs::path ntsc = testing::cached_media(
      "ntsc-late-start.mp4", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=64x48:rate=30000/1001:duration=3", "-vf", "setpts=PTS+1.5/TB", "-c:v",
                              "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "{out}"});
  // About 90 frames exist once the source is on the 30 fps grid, so the rest of the 100 are clones
  // of its last frame. The targets add up to 50 + 61 = 111.
  const TimelinePlan plan = plan_of(100, {{0, 40, 50}, {40, 100, 61}});  // 100 frames > 3 s x 30
  testing::TempDir work;
  const fs::path out = work / "v.mp4";
  _render_plan_single_pass(ntsc.string(), plan, out.string(), "frame_blend", work.path().string());
  EXPECT_EQ(_probe_video_contract(out.string()), (VideoContract{111, "30/1"}));
}

TEST(SinglePassRender, BurnsSubtitlesAndHoldsTheContract) {
  testing::TempDir work;
  const TimelinePlan plan = plan_of(60, {{0, 30, 30}, {30, 60, 40}});
  // The subtitle filter is prepared in the same folder the render runs in, because it names its
  // file relative to that folder.
  const std::string filter = render::_prepare_timeline_subtitle_filter(
      coded_source().string(), {{0.1, 2.0, "Hello"}}, json::parse(R"({"enabled": true})"), work.path().string());
  const fs::path out = work / "sub.mp4";
  _render_plan_single_pass(coded_source().string(), plan, out.string(), "freeze_frame", work.path().string(), filter);
  EXPECT_EQ(_probe_video_contract(out.string()), (VideoContract{70, "30/1"}));
  EXPECT_NE(testing::read_file(work / "timeline_filters.txt").find("[outv]" + filter + "[subtitled]"),
            std::string::npos);
}

TEST(SinglePassRender, ScriptAndFailures) {
  testing::TempDir work;
  // One chunk decides the count alone; a plan total that disagrees fails the contract.
  TimelinePlan plan = plan_of(60, {{0, 60, 30}});
  plan.total_frames = 31;
  const fs::path out = work / "v.mp4";
  EXPECT_EQ(error_of([&] {
              _render_plan_single_pass(coded_source().string(), plan, out.string(), "freeze_frame",
                                       work.path().string());
            }),
            "视频帧契约不一致: expected=31@30/1, actual=60@30/1");
  // The script stays in the work folder after a failed contract, so the graph that was used can
  // still be read. Parts are separated by a semicolon and newline, with none after the last.
  EXPECT_EQ(testing::read_file(work / "timeline_filters.txt"),
            "[0:v:0]" + _sealed_source_filter(60) + "[source0];\n[source0]trim=start_frame=0:end_frame=60," +
                _cfr_chunk_transform_filter(60, 30, "freeze_frame") + "[chunk0]");

  const std::string failed = error_of([&] {
    // A sound file has no picture for the graph's [0:v:0] input, so FFmpeg itself fails.
    _render_plan_single_pass(testing::wav_tone().string(), plan_of(30, {{0, 30, 30}}), out.string(), "freeze_frame",
                             work.path().string());
  });
  // Searching backwards from position 0 tests for a prefix; the exit code and FFmpeg's own text
  // are left open.
  EXPECT_EQ(failed.rfind("统一时间轴视频渲染失败 (exit ", 0), 0u) << failed;

  testing::TempDir empty;
  EXPECT_EQ(error_of([&] {
              _render_plan_single_pass(coded_source().string(), plan_of(60, {}), (empty / "v.mp4").string(),
                                       "freeze_frame", empty.path().string());
            }),
            "时间轴没有可渲染的视频片段");
  // The graph is built before the script file is opened, so an empty plan leaves the folder
  // untouched.
  EXPECT_TRUE(testing::names_in(empty.path()).empty());
}

}  // namespace
}  // namespace qvn::advanced
