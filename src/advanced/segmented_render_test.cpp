/*
 * Runs the segmented render and its single steps, mostly with real FFmpeg, and checks the
 * resulting files picture by picture. The usual source is a video whose frames carry their own
 * number, so decoding a result gives a list of source frame numbers that can be compared with what
 * the plan predicts. Plans are built from short lists of chunk lengths, rendered into a temporary
 * folder, and judged by the decoded numbers, the files left there and the captured console lines.
 * The plan and prediction helpers share one frame numbering: chunks lie end to end, and end frames
 * are exclusive. The last test checks the MP4 index reader against FFprobe on the same files.
 */
#include "advanced/segmented_render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "advanced/chunk_render.h"
#include "advanced/mp4_sample_count.h"
#include "advanced/video_contract.h"
#include "base/files.h"
#include "base/process.h"
#include "interpolation/rife_runtime.h"
#include "interpolation/video_probes.h"
#include "render/render_profiles.h"
#include "testing/console_capture.h"
#include "testing/frame_index.h"
#include "testing/rife_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvn::advanced;
using qvn::timeline::ChunkKind;
using qvn::timeline::TimelineChunk;
using qvn::timeline::TimelinePlan;
namespace fs = std::filesystem;

// One chunk by its lengths in frames: what it takes from the source and what it fills in the
// output. A target above the source means a stretched chunk; positions are left to make_plan.
struct Piece {
  ChunkKind kind;
  std::int64_t source;
  std::int64_t target;
};

// A plan of consecutive chunks over the whole source, 30 fps.
TimelinePlan make_plan(const std::vector<Piece>& pieces) {
  TimelinePlan plan;
  plan.fps = 30;
  plan.sample_rate = 44100;
  // Source and output positions run separately because a stretched cue moves the output further
  // than the source. Cue numbers start at 0 and advance on cue chunks only.
  std::int64_t s = 0, o = 0, cue = 0;
  for (const Piece& p : pieces) {
    // For the pieces 45/45, 45/60 and 30/30, the middle chunk gets source seconds 1.5 to 3.0,
    // source frames 45 to 90, output frames 45 to 105 and a stretch of 15.
    plan.chunks.emplace_back(p.kind, s / 30.0, (s + p.source) / 30.0, s, s + p.source, o, o + p.target,
                             p.kind == ChunkKind::cue ? std::optional<std::int64_t>(cue++) : std::nullopt,
                             p.target - p.source);
    s += p.source;
    o += p.target;
  }
  plan.source_total_frames = s;
  plan.video_duration = s / 30.0;
  plan.total_frames = o;
  // 44100 samples a second over 30 frames a second is exactly 1470 samples a frame, so the audio
  // total needs no rounding.
  plan.total_samples = o * 1470;
  return plan;
}

// The source frame every output frame shows when stretches hold the last
// frame: the sealed source's frame k is source frame k (a 30 fps source),
// and a source shorter than the plan ends in copies of its last frame.
std::vector<std::int64_t> frozen_prediction(const TimelinePlan& plan, std::int64_t source_frames) {
  // The inner minimum holds a chunk on its own last frame, the outer one holds the whole source on
  // its last. A chunk of 1 source frame at 3 with target 5 gives 3 five times; source frame 601 of
  // a 600-frame source becomes 599. Chunks need at least one source frame, or the inner index
  // would be -1.
  std::vector<std::int64_t> out;
  for (const TimelineChunk& c : plan.chunks) {
    for (std::int64_t j = 0; j < c.target_frames(); ++j) {
      out.push_back(std::min(c.source_start_frame + std::min(j, c.source_frames() - 1), source_frames - 1));
    }
  }
  return out;
}

// Returns FFprobe's bare values for the first video stream, one line per stream or frame. The exit
// status is not looked at, so a failed probe shows up as text that does not match the expected
// values.
std::string probe_entry(const fs::path& file, const char* entries) {
  qvn::proc::Options o;
  o.output = qvn::proc::Output::Separate;
  return qvn::proc::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of",
                         "csv=p=0", file.string()},
                        o)
      .output;
}

std::vector<std::string> progress_lines(const qvn::testing::ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const std::string& t : console.texts()) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; a line that merely contains the mark further on is left out.
    if (t.rfind("[PROGRESS] ", 0) == 0) out.push_back(t);
  }
  return out;
}

std::vector<std::string> lines_starting(const qvn::testing::ConsoleCapture& console, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& t : console.texts()) {
    if (t.rfind(prefix, 0) == 0) out.push_back(t);
  }
  return out;
}

// A real clip of `frames` frames of the 30 fps index video from `first`.
fs::path cut_clip(const fs::path& dir, const std::string& name, std::int64_t first, std::int64_t frames) {
  const fs::path out = dir / name;
  // trim's end_frame is exclusive, so first 10 with 9 frames keeps source frames 10 to 18.
  // Resetting the timestamps makes the clip start at zero, and a 30000 timescale gives each 30 fps
  // frame a whole 1000 ticks.
  const auto r = qvn::proc::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                 qvn::testing::frame_index_video(20, 30).string(), "-vf",
                                 "trim=start_frame=" + std::to_string(first) + ":end_frame=" +
                                     std::to_string(first + frames) + ",setpts=PTS-STARTPTS",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                 "-video_track_timescale", "30000", out.string()});
  // Throwing with FFmpeg's own text stops the test here, instead of letting it fail later on a
  // clip that was never made.
  if (!r.ok()) throw std::runtime_error(r.output);
  return out;
}

TEST(SegmentedRender, NamesPatternsKeyFramesAndJoinFilter) {
  EXPECT_EQ(source_clip_name(1, 0), "source_0001_00000.mp4");
  EXPECT_EQ(source_clip_name(2, 511), "source_0002_00511.mp4");
  // Four digits are a minimum width, not a limit: a fifth digit widens the name rather than being
  // cut, so names of different batches cannot collide.
  EXPECT_EQ(source_clip_name(12345, 7), "source_12345_00007.mp4");
  // A '%' of the folder must reach the segment muxer doubled.
  EXPECT_EQ(segment_output_pattern("/w/job-1", 1), "/w/job-1/source_0001_%05d.mp4");
  // Only the final %05d may act as a conversion. An undoubled "%d" from the folder name would be
  // taken by the muxer as a place for the clip number.
  EXPECT_EQ(segment_output_pattern("/w/100%d/j%", 3), "/w/100%%d/j%%/source_0003_%05d.mp4");
  // Boundaries are frame numbers and become seconds: 45 / 30 is 1.5. The leading 0 is written even
  // with no boundary, as the empty list below shows.
  EXPECT_EQ(forced_key_frame_times({45, 90}, 30), "0,1.500000000,3.000000000");
  EXPECT_EQ(forced_key_frame_times({1, 2, 29}, 30), "0,0.033333333,0.066666667,0.966666667");
  EXPECT_EQ(forced_key_frame_times({}, 30), "0");

  // The order carries the guarantee. Frames are first renumbered in decoded order, then the last
  // one is cloned without end, and only then does trim cut at 120, so both a short and a long
  // input leave with exactly 120 frames.
  const std::string base =
      "settb=expr=1/30,setpts=N,fps=fps=30:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,"
      "trim=end_frame=120,settb=expr=1/30,setpts=N";
  // setparams only labels the frames; it converts no pixels. The clips must therefore already be
  // BT.709 limited range when this part is added.
  const std::string colour =
      ",format=yuv420p,setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
  EXPECT_EQ(concat_video_filter(120, 30, false, ""), base);
  EXPECT_EQ(concat_video_filter(120, 30, true, ""), base + colour);
  // Subtitles come last, so they are drawn on frames whose count and colour tags are already
  // settled.
  EXPECT_EQ(concat_video_filter(120, 30, true, "ass=_timeline_subtitles.ass"),
            base + colour + ",ass=_timeline_subtitles.ass");
  EXPECT_EQ(concat_video_filter(120, 30, false, "ass=x.ass"), base + ",ass=x.ass");
}

TEST(SegmentedRender, ProgressPrintsEachValueOnceAndEndsAtSeventy) {
  // Repeats the caller's rule of printing a value only when it differs from the one before, which
  // is enough because the percentage never falls as chunks finish.
  auto sequence = [](std::size_t n) {
    std::vector<int> printed;
    for (std::size_t done = 1; done <= n; ++done) {
      const int p = segmented_progress(done, n);
      if (printed.empty() || printed.back() != p) printed.push_back(p);
    }
    return printed;
  };
  EXPECT_EQ(sequence(1), (std::vector<int>{70}));
  // The fraction is dropped, not rounded: 15 + 55 / 3 is 33.3 and gives 33, 15 + 110 / 3 is 51.7
  // and gives 51.
  EXPECT_EQ(sequence(3), (std::vector<int>{33, 51, 70}));
  std::vector<int> all;
  for (int p = 15; p <= 70; ++p) all.push_back(p);
  // With 100 chunks each step adds 0.55, less than one, so no whole value is skipped; the first,
  // 15.55, still prints as 15.
  EXPECT_EQ(sequence(100), all);
  EXPECT_EQ(sequence(1000).back(), 70);
}

TEST(SegmentedRender, OneBatchIsCutOnExactFramesWithKeyFramesAtEveryBoundary) {
  qvn::testing::TempDir dir;
  // The inner boundaries are source frames 45 and 90. The plan ends at frame 120 of a 600-frame
  // source, so the last clip's length also shows that cutting stops where the plan does.
  const TimelinePlan plan =
      make_plan({{ChunkKind::gap, 45, 45}, {ChunkKind::cue, 45, 60}, {ChunkKind::tail, 30, 30}});
  qvn::testing::ConsoleCapture console;
  const auto clips = _encode_normalized_source_segments(qvn::testing::frame_index_video(20, 30).string(), plan,
                                                        dir.path().string());
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(lines_starting(console, "[Timeline]"),
            (std::vector<std::string>{"[Timeline] Source segment batch 1/1 (3 chunks)"}));
  EXPECT_EQ(qvn::files::read_all((dir / "source_keyframes_0001.txt").string()), "0,1.500000000,3.000000000");
  // These are source lengths. The cue's clip holds 45 frames although its target is 60, because
  // cutting never stretches; that is a later step.
  const std::vector<std::int64_t> lengths = {45, 45, 30};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clips[i], (dir / source_clip_name(1, i)).string());
    const auto indices = qvn::testing::decode_frame_indices(clips[i]);
    ASSERT_EQ(static_cast<std::int64_t>(indices.size()), lengths[i]) << clips[i];
    for (std::size_t k = 0; k < indices.size(); ++k) {
      EXPECT_EQ(indices[k], plan.chunks[i].source_start_frame + static_cast<std::int64_t>(k));
    }
    // Every clip starts on a key frame.
    EXPECT_EQ(probe_entry(clips[i], "frame=key_frame").substr(0, 1), "1");
  }
}

TEST(SegmentedRender, EmptyPlanCutsNothingAndTheJoinRefusesNoClips) {
  qvn::testing::TempDir dir;
  // The source path does not exist, so an empty result without an error shows that an empty plan
  // returns before the source is opened. The folder staying empty shows that no list file is
  // written either.
  EXPECT_TRUE(_encode_normalized_source_segments("/no/such/video.mp4", make_plan({}), dir.path().string()).empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  try {
    _concat_timeline_clips({}, 10, (dir / "out.mp4").string(), 30, dir.path().string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "没有可拼接的视频片段");
  }
  // The whole render does refuse an empty plan. Only the error's type is held here, not its text.
  EXPECT_THROW(_render_plan_segmented("/no/such/video.mp4", make_plan({}), (dir / "o.mp4").string(),
                                      "freeze_frame", dir.path().string()),
               std::runtime_error);
}

TEST(SegmentedRender, MoreThanOneBatchEndsWithAPlainEncodeOfTheLastChunk) {
  qvn::testing::TempDir dir;
  // 512 chunks of one frame fill the first batch exactly, and the 88-frame tail brings the plan to
  // all 600 source frames.
  std::vector<Piece> pieces(512, Piece{ChunkKind::gap, 1, 1});
  pieces.push_back({ChunkKind::tail, 88, 88});  // 513 chunks: a second batch of one
  const TimelinePlan plan = make_plan(pieces);
  qvn::testing::ConsoleCapture console;
  const auto clips = _encode_normalized_source_segments(qvn::testing::frame_index_video(20, 30).string(), plan,
                                                        dir.path().string());
  ASSERT_EQ(clips.size(), 513u);
  EXPECT_EQ(lines_starting(console, "[Timeline]"),
            (std::vector<std::string>{"[Timeline] Source segment batch 1/2 (512 chunks)",
                                      "[Timeline] Source segment batch 2/2 (1 chunks)"}));
  // The clip number starts again at 0 in each batch; the batch number keeps the names apart.
  EXPECT_EQ(clips.back(), (dir / "source_0002_00000.mp4").string());
  EXPECT_TRUE(fs::exists(dir / "source_keyframes_0001.txt"));
  // A batch of one chunk has no inner boundary, so it goes through a plain encode and leaves no
  // key frame list.
  EXPECT_FALSE(fs::exists(dir / "source_keyframes_0002.txt"));
  EXPECT_EQ(clips[511], (dir / "source_0001_00511.mp4").string());
  // The count is read from the MP4 index, which spares decoding 512 clips. The pictures themselves
  // are then checked on three clips and the tail.
  for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(mp4_video_sample_count(clips[i]), 1) << clips[i];
  EXPECT_EQ(qvn::testing::decode_frame_indices(clips[0]), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(qvn::testing::decode_frame_indices(clips[300]), (std::vector<std::int64_t>{300}));
  EXPECT_EQ(qvn::testing::decode_frame_indices(clips[511]), (std::vector<std::int64_t>{511}));
  const auto tail = qvn::testing::decode_frame_indices(clips[512]);
  ASSERT_EQ(tail.size(), 88u);
  EXPECT_EQ(tail.front(), 512);
  EXPECT_EQ(tail.back(), 599);
}

// More chunks than one cutting batch holds (so more than the single pass
// takes): every output frame shows the source frame the plan puts there,
// and the total is exact.
TEST(SegmentedRender, LargeFrozenPlanShowsThePredictedSourceFrames) {
  qvn::testing::TempDir dir;
  std::vector<Piece> pieces;
  for (int i = 0; i < 260; ++i) {
    pieces.push_back({ChunkKind::gap, 1, 1});
    // The stretched cues are those with i = 1, 9, 17 and so on up to 257, 33 in all, with targets
    // 5, 4 and 6 in turn. They add 132 frames to the 602 planned source frames, for 734 output
    // frames.
    pieces.push_back({ChunkKind::cue, 1, i % 8 == 1 ? 4 + i % 3 : 1});  // one cue in eight stretched
  }
  pieces.push_back({ChunkKind::tail, 82, 82});  // 521 chunks over 602 frames: the last two are clones
  const TimelinePlan plan = make_plan(pieces);
  ASSERT_GT(plan.chunks.size(), _SOURCE_SEGMENT_BATCH);
  const fs::path out = dir / "timeline_video.mp4";
  qvn::testing::ConsoleCapture console;
  _render_plan_segmented(qvn::testing::frame_index_video(20, 30).string(), plan, out.string(), "freeze_frame",
                         dir.path().string());
  const auto progress = progress_lines(console);
  ASSERT_EQ(progress.size(), 56u);  // 15..70, each once
  EXPECT_EQ(progress.front(), "[PROGRESS] 15");
  EXPECT_EQ(progress.back(), "[PROGRESS] 70");
  // FFprobe prints fields in its own order, not the requested one, so pix_fmt comes first and the
  // frame count last.
  EXPECT_EQ(probe_entry(out, "stream=nb_frames,avg_frame_rate,pix_fmt"), "yuv420p,30/1," +
                                                                               std::to_string(plan.total_frames) +
                                                                               "\n");
  EXPECT_EQ(qvn::testing::decode_frame_indices(out), frozen_prediction(plan, 600));
  // Unstretched chunks are joined straight from their source clip.
  const std::string list = qvn::files::read_all((dir / "rife_concat.txt").string());
  // Rendered clips are numbered by place in the plan: the first stretched cue, i = 1, is chunk 2 x
  // 1 + 1 = 3. The names are bare, relative to the work folder.
  EXPECT_EQ(list.rfind("file 'source_0001_00000.mp4'\nfile 'source_0001_00001.mp4'\nfile 'source_0001_00002.mp4'\n"
                       "file 'rendered_00003.mp4'\n", 0),
            0u);
  // Chunk 1 is a cue too, but its target equals its source. The stretch decides whether a chunk is
  // encoded again, not its kind.
  EXPECT_FALSE(fs::exists(dir / "rendered_00001.mp4"));
  EXPECT_EQ(lines_starting(console, "[Timeline]"),
            (std::vector<std::string>{"[Timeline] Source segment batch 1/2 (512 chunks)",
                                      "[Timeline] Source segment batch 2/2 (9 chunks)"}));
}

// The same plan, single pass and segmented, on a 25 fps source whose frames
// the sealed chain resamples: both renders show the same pictures.
TEST(SegmentedRender, MatchesTheSinglePassOnAResampledSource) {
  qvn::testing::TempDir dir;
  // 4 seconds at 25 fps are 100 frames, which the 30 fps chain turns into 120, the sum of the
  // source lengths below. Some source frames are therefore shown twice, and both renders must
  // repeat the same ones.
  const std::string source = qvn::testing::frame_index_video(4, 25).string();
  for (const char* strategy : {"freeze_frame", "frame_blend"}) {
    const TimelinePlan plan = make_plan({{ChunkKind::gap, 13, 13},
                                         {ChunkKind::cue, 20, 31},
                                         {ChunkKind::gap, 7, 7},
                                         {ChunkKind::cue, 1, 6},
                                         {ChunkKind::cue, 30, 30},
                                         {ChunkKind::tail, 49, 49}});
    // Each strategy and render gets its own folder, so no clip or list from one run can be picked
    // up by another.
    const fs::path single_dir = dir / (std::string(strategy) + "-single");
    const fs::path segmented_dir = dir / (std::string(strategy) + "-segmented");
    fs::create_directories(single_dir);
    fs::create_directories(segmented_dir);
    qvn::testing::ConsoleCapture quiet;
    _render_plan_single_pass(source, plan, (single_dir / "v.mp4").string(), strategy, single_dir.string());
    _render_plan_segmented(source, plan, (segmented_dir / "v.mp4").string(), strategy, segmented_dir.string());
    const auto single = qvn::testing::decode_frame_indices(single_dir / "v.mp4");
    const auto segmented = qvn::testing::decode_frame_indices(segmented_dir / "v.mp4");
    ASSERT_EQ(static_cast<std::int64_t>(segmented.size()), plan.total_frames);
    if (std::string(strategy) == "freeze_frame") {
      EXPECT_EQ(segmented, single);
    } else {
      // Blended in-between frames are mixtures; the chunks around them and
      // every chunk's first frame are pictures of the source.
      for (const TimelineChunk& c : plan.chunks) {
        const auto at = static_cast<std::size_t>(c.output_start_frame);
        EXPECT_EQ(segmented[at], single[at]) << at;
        // This covers the cue of 30 to 30 frames as well as the gaps and the tail: an unstretched
        // chunk must match on each of its frames, not just the first.
        if (c.stretch_frames == 0) {
          for (auto k = at; k < static_cast<std::size_t>(c.output_end_frame); ++k) EXPECT_EQ(segmented[k], single[k]);
        }
      }
    }
  }
}

TEST(SegmentedRender, RifeStrategyNormalisesColourInterpolatesAndHoldsTheJoinToBt709) {
  using qvn::interpolation::_assert_bt709_color_contract;
  qvn::testing::TempDir dir;
  qvn::testing::trust_rife_standin(dir / "rife");
  // TMPDIR points here during the test, so the folder has to exist before the render starts.
  fs::create_directories(dir / "tmp");
  qvn::testing::ScopedEnv env({{qvn::interpolation::RIFE_DIR_ENV, (dir / "rife").string()},
                               {"RIFE_STANDIN_CONTROL", std::nullopt},
                               {"TMPDIR", (dir / "tmp").string()}});
  const TimelinePlan plan =
      make_plan({{ChunkKind::gap, 10, 10}, {ChunkKind::cue, 12, 20}, {ChunkKind::tail, 8, 8}});
  const fs::path out = dir / "timeline_video.mp4";
  qvn::testing::ConsoleCapture console;
  _render_plan_segmented(qvn::testing::frame_index_video(20, 30).string(), plan, out.string(), "rife",
                         dir.path().string(), "drawbox=x=0:y=0:w=16:h=16:color=white:t=fill");
  EXPECT_EQ(progress_lines(console), (std::vector<std::string>{"[PROGRESS] 33", "[PROGRESS] 51", "[PROGRESS] 70"}));
  // An untouched source clip, an interpolated clip and the joined file are each probed, because
  // the three come from different encodes and one could lose its colour tags alone.
  EXPECT_NO_THROW(_assert_bt709_color_contract((dir / "source_0001_00000.mp4").string()));
  EXPECT_NO_THROW(_assert_bt709_color_contract((dir / "rendered_00001.mp4").string()));
  EXPECT_NO_THROW(_assert_bt709_color_contract(out.string(), "RIFE 拼接视频"));
  EXPECT_NE(console.out().find("[RIFE] 精确补帧: 12 -> 20 frames @ 30/1\n"), std::string::npos);
  // The stand-in interpolator's frame k of a stretched chunk is its source
  // frame floor(k x S / T); the filter given as the subtitles runs last,
  // over every frame (bit 0 painted white).
  std::vector<std::int64_t> expected;
  for (const TimelineChunk& c : plan.chunks) {
    for (std::int64_t k = 0; k < c.target_frames(); ++k) {
      // Integer division repeats frames evenly: the 12 to 20 chunk starting at 10 gives 10, 10,
      // 11, 11, 12, 13 and ends at 21. With equal lengths the term is just k, so unstretched
      // chunks need no separate case.
      expected.push_back(c.source_start_frame + k * c.source_frames() / c.target_frames());
    }
  }
  // The white box covers the square that holds the lowest bit, so 10 reads as 11 while 11 stays.
  // Even frames of the gap and the tail change too, which shows the filter reaches more than the
  // stretched chunk.
  for (auto& v : expected) v |= 1;
  EXPECT_EQ(qvn::testing::decode_frame_indices(out), expected);
}

// A clip one frame short in the middle: the join's pad would still deliver
// the total, with every later picture one frame early against the audio.
TEST(SegmentedRender, AMisCutClipFailsBeforeTheJoin) {
  qvn::testing::TempDir dir;
  // The middle clip holds source frames 10 to 18; frame 19 is the one left out.
  const std::vector<std::string> clips = {cut_clip(dir.path(), "a.mp4", 0, 10).string(),
                                          cut_clip(dir.path(), "b.mp4", 10, 9).string(),
                                          cut_clip(dir.path(), "c.mp4", 20, 10).string()};
  try {
    _assert_clip_frame_counts(clips, {10, 10, 10});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "视频片段帧数不一致: b.mp4 expected=10, actual=9");
  }
  // The expected numbers alone decide: the same clips pass once the list says 9. A list shorter
  // than the clips is refused as well, since a clip would have nothing to be held against.
  EXPECT_NO_THROW(_assert_clip_frame_counts(clips, {10, 9, 10}));
  EXPECT_THROW(_assert_clip_frame_counts(clips, {10, 9}), std::runtime_error);
  qvn::testing::ConsoleCapture quiet;
  // Called without the count check, the join accepts 29 frames and its pad clones the last one up
  // to 30, so the total by itself cannot reveal the missing frame.
  _concat_timeline_clips(clips, 30, (dir / "joined.mp4").string(), 30, dir.path().string());
  const auto joined = qvn::testing::decode_frame_indices(dir / "joined.mp4");
  ASSERT_EQ(joined.size(), 30u);
  // The first clip fills places 0 to 9 and the second 10 to 18, so place 19 already shows frame
  // 20, the first of the third clip.
  EXPECT_EQ(joined[19], 20);  // shifted: why the clips are counted first
  EXPECT_EQ(qvn::files::read_all((dir / "rife_concat.txt").string()),
            "file 'a.mp4'\nfile 'b.mp4'\nfile 'c.mp4'\n");
}

TEST(SegmentedRender, AClipOutsideTheWorkFolderIsRefused) {
  qvn::testing::TempDir dir;
  fs::create_directories(dir / "work");
  const std::string clip = cut_clip(dir.path(), "a.mp4", 0, 5).string();
  // The clip is real and readable, so its location is the only ground for refusal. The join list
  // holds bare names, which FFmpeg looks up inside the work folder.
  EXPECT_THROW(_concat_timeline_clips({clip}, 5, (dir / "o.mp4").string(), 30, (dir / "work").string()),
               std::runtime_error);
}

// A relative work folder whose name holds '%' and a blank: paths are made
// absolute before FFmpeg runs in the folder, and the segment pattern keeps
// the folder's '%' literal.
TEST(SegmentedRender, RelativeWorkFolderWithPercentSign) {
  qvn::testing::TempDir dir;
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. It is put back on both the normal and the
  // failing path, or later tests would run in a temporary folder that no longer exists.
  fs::current_path(dir.path());
  fs::create_directories("job 100%d");
  const TimelinePlan plan = make_plan({{ChunkKind::gap, 5, 5}, {ChunkKind::cue, 5, 9}, {ChunkKind::tail, 5, 5}});
  try {
    qvn::testing::ConsoleCapture quiet;
    _render_plan_segmented(qvn::testing::frame_index_video(20, 30).string(), plan, "job 100%d/timeline_video.mp4",
                           "frame_blend", "job 100%d");
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
  const fs::path job = dir / "job 100%d";
  EXPECT_TRUE(fs::exists(job / "source_0001_00002.mp4"));
  // 5 + 9 + 5 output frames.
  EXPECT_EQ(qvn::testing::decode_frame_indices(job / "timeline_video.mp4").size(), 19u);
  // A relative output path resolved only after FFmpeg had moved into the job folder would have
  // pointed to a second, nested folder of the same name.
  EXPECT_FALSE(fs::exists(job / "job 100%d"));
}

TEST(SegmentedRender, FailuresNameTheirStep) {
  qvn::testing::TempDir dir;
  // The file exists and has a video's name, so the failure comes from FFmpeg reading it rather
  // than from a missing path. The temporary stream closes at the end of the statement, so the text
  // is on disk before use.
  std::ofstream(dir / "no-video.mp4") << "not a video";
  const std::string bad = (dir / "no-video.mp4").string();
  struct Case {
    TimelinePlan plan;
    const char* prefix;
  };
  // The number of chunks picks the step that fails: one chunk takes the plain encode, two take the
  // segment cut, and each has its own message. Only the text before the exit code is compared.
  const std::vector<Case> cases = {
      {make_plan({{ChunkKind::tail, 10, 10}}), "统一源帧生成失败 (exit "},
      {make_plan({{ChunkKind::gap, 5, 5}, {ChunkKind::tail, 5, 5}}), "统一源帧切片失败 (exit "},
  };
  for (const Case& c : cases) {
    qvn::testing::ConsoleCapture quiet;
    try {
      _render_plan_segmented(bad, c.plan, (dir / "o.mp4").string(), "freeze_frame", dir.path().string());
      ADD_FAILURE() << c.prefix;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
  try {
    _encode_normalized_chunk(bad, 5, 9, (dir / "r.mp4").string(), "freeze_frame");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("分片视频帧变换编码失败 (exit ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "o.mp4"));
}

// The backend's own children still alive (zombies included).
std::vector<int> own_children() {
  // Reads Linux's /proc, where each folder with an all-digit name is a process, and keeps those
  // whose parent is this test process.
  std::vector<int> out;
  const std::string parent = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then passed over, as it is no
    // longer a child left behind.
    if (!std::getline(stat, line)) continue;
    // The command name stands in brackets and may itself hold blanks or brackets, so the last one
    // ends it. In "42 (a) b) S 7" the text two characters further on starts with the state S, then
    // the parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Stretched chunks render side by side: when two of them fail, the earlier
// one in the plan is the error reported (as one after another would), no
// progress passes it, and no child is left running.
TEST(SegmentedRender, TheFirstFailingStretchedChunkIsReportedAndNoChildOutlivesIt) {
  qvn::testing::TempDir dir;
  std::vector<Piece> pieces;
  // This makes 20 chunks with the stretched ones at odd places, so 5 and 11 are both cues that
  // need a rendered clip.
  for (int i = 0; i < 10; ++i) {
    pieces.push_back({ChunkKind::gap, 2, 2});
    pieces.push_back({ChunkKind::cue, 2, 5});
  }
  const TimelinePlan plan = make_plan(pieces);
  // A folder where a rendered clip goes: FFmpeg cannot write that chunk.
  fs::create_directories(dir / "rendered_00005.mp4");
  fs::create_directories(dir / "rendered_00011.mp4");
  const qvn::render::ScopedRenderProfile profile("fast");
  for (const char* strategy : {"freeze_frame", "frame_blend"}) {
    qvn::testing::ConsoleCapture console;
    try {
      _render_plan_segmented(qvn::testing::frame_index_video(20, 30).string(), plan,
                             (dir / "timeline_video.mp4").string(), strategy, dir.path().string());
      ADD_FAILURE() << strategy;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("分片视频帧变换编码失败 (exit ", 0), 0u) << what;
      EXPECT_NE(what.find("rendered_00005.mp4"), std::string::npos) << what;
      // The later failure must not appear even if its FFmpeg happened to stop first: plan order
      // decides which error is reported, not finishing order.
      EXPECT_EQ(what.find("rendered_00011.mp4"), std::string::npos) << what;
    }
    // Children that have ended but were not waited for count too, so the render must have
    // collected each process before the error left it.
    EXPECT_TRUE(own_children().empty());
    // Positions 0..4 finished before the failing one: 15 + 55 x 5 / 20 = 28.
    const auto progress = progress_lines(console);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "[PROGRESS] 28");
    EXPECT_FALSE(fs::exists(dir / "timeline_video.mp4"));
    // Chunk 3 comes before the failing one, so its finished clip stays in the folder; a failed
    // render does not clear away earlier work.
    EXPECT_TRUE(fs::exists(dir / "rendered_00003.mp4"));
  }
}

TEST(Mp4SampleCount, AgreesWithFfprobeOrDeclines) {
  qvn::testing::TempDir dir;
  for (std::int64_t frames : {1, 2, 45}) {
    const fs::path clip = cut_clip(dir.path(), "c" + std::to_string(frames) + ".mp4", 3, frames);
    EXPECT_EQ(mp4_video_sample_count(clip.string()), frames);
    EXPECT_EQ(_probe_video_contract(clip.string()).frames, frames);
  }
  auto make = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=s=64x48:r=30:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v", "libx264",
                                     "-preset", "ultrafast"};
    // The extra arguments follow both inputs and the encoder settings, so they act as output
    // options. That lets a caller pick streams with -map or override the rate.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back((dir / name).string());
    EXPECT_TRUE(qvn::proc::run(argv).ok()) << name;
    return (dir / name).string();
  };
  // A sound track declines: its codec setup alone can make FFprobe refuse the file.
  EXPECT_EQ(mp4_video_sample_count(make("av.mov", {"-map", "1:a", "-map", "0:v"})), std::nullopt);
  // This option moves the index in front of the picture data, so the reader must find it at either
  // end of the file.
  EXPECT_EQ(mp4_video_sample_count(make("faststart.mp4", {"-map", "0:v", "-movflags", "+faststart"})), 30);
  // A fragmented file opens with an index that lists no samples, as the counts sit in the later
  // fragments. Declining leaves the count open instead of reporting zero.
  EXPECT_EQ(mp4_video_sample_count(make("fragmented.mp4", {"-movflags", "frag_keyframe+empty_moov"})), std::nullopt);
  EXPECT_EQ(mp4_video_sample_count(make("audio.mp4", {"-map", "1:a"})), std::nullopt);
  EXPECT_EQ(mp4_video_sample_count(make("video.mkv", {})), std::nullopt);
  EXPECT_EQ(mp4_video_sample_count((dir / "missing.mp4").string()), std::nullopt);
  // The index proves a constant rate only where FFprobe reads the same.
  const std::string source = cut_clip(dir.path(), "s.mp4", 0, 12).string();
  for (const char* mode : {"freeze_frame", "frame_blend"}) {
    // From 12 source frames, 13 is the smallest stretch and 31 is more than double. The index and
    // FFprobe must agree on both, and a wrong count or a wrong rate must each be enough to say no.
    for (std::int64_t target : {13, 31}) {
      const std::string out = (dir / fmt::format("{}-{}.mp4", mode, target)).string();
      _encode_normalized_chunk(source, 12, target, out, mode);
      EXPECT_TRUE(mp4_shows_constant_rate(out, target, 30)) << out;
      EXPECT_EQ(_probe_video_contract(out), (VideoContract{target, "30/1"}));
      EXPECT_FALSE(mp4_shows_constant_rate(out, target - 1, 30));
      EXPECT_FALSE(mp4_shows_constant_rate(out, target, 25));
    }
  }
  const std::string at25 = make("r25.mp4", {"-map", "0:v", "-r", "25"});
  // The file's own count is passed in, so only the 25 fps rate can make this false.
  EXPECT_FALSE(mp4_shows_constant_rate(at25, mp4_video_sample_count(at25).value_or(0), 30));
  // Uneven steps (frames dropped from a 1/30 clock): the count alone would agree.
  const std::string uneven = make("uneven.mp4", {"-map", "0:v", "-vf", "select='not(eq(n,5))'", "-fps_mode",
                                                 "passthrough", "-video_track_timescale", "30000"});
  EXPECT_FALSE(mp4_shows_constant_rate(uneven, 29, 30));
  EXPECT_NE(_probe_video_contract(uneven).fps, "30/1");
  EXPECT_FALSE(mp4_shows_constant_rate(make("frag30.mp4", {"-map", "0:v", "-movflags", "frag_keyframe+empty_moov"}),
                                       30, 30));
  EXPECT_FALSE(mp4_shows_constant_rate((dir / "missing.mp4").string(), 30, 30));
  const std::string whole = qvn::files::read_all((dir / "c45.mp4").string());
  // The cuts leave an empty file, 7 bytes, less than an 8-byte box header, half a file, and one
  // lacking its last 9 bytes. The index comes last in this clip, so even the final cut damages it
  // and no count may be given.
  for (std::size_t keep : {std::size_t{0}, std::size_t{7}, whole.size() / 2, whole.size() - 9}) {
    std::ofstream(dir / "cut.mp4", std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
    EXPECT_EQ(mp4_video_sample_count((dir / "cut.mp4").string()), std::nullopt) << keep;
  }
}

}  // namespace
