/*
 * Renders a timeline plan as separate clips and joins them into one video. The source is first cut
 * into one clip per chunk, in batches that each take a single FFmpeg run. Cue chunks that must
 * last longer than their source are then stretched on worker threads, while the calling thread
 * prints progress in plan order. The frame count of every clip is checked before the concat step,
 * which encodes the final video. Clips, lists and frame counts all follow plan order, and a clip's
 * position is what ties it to its chunk.
 */
#include "advanced/segmented_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "advanced/chunk_render.h"
#include "advanced/mp4_sample_count.h"
#include "advanced/video_contract.h"
#include "base/console.h"
#include "base/paths.h"
#include "interpolation/rife_interpolation.h"
#include "interpolation/video_probes.h"
#include "render/ffmpeg_runner.h"
#include "render/render_profiles.h"

namespace qvn::advanced {

namespace fs = std::filesystem;

namespace {

// A cheap screen against empty or stub files; the exact frame counts are checked later, before the
// clips are joined.
constexpr std::uintmax_t MIN_CLIP_BYTES = 1024;

void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
}

void append_encoder(std::vector<std::string>& args, std::string_view crf) {
  for (std::string& a : render::_render_video_encoder_args(crf)) args.push_back(std::move(a));
}

void append_bt709_tags(std::vector<std::string>& args) {
  append(args, {"-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
}

// Written whole or not at all reported as written: a short key-frame list
// would silently move the cuts.
void write_text_file(const std::string& path, std::string_view content) {
  // Cleared first so that an older error is not reported; if the stream sets none, EACCES or EIO
  // stands in.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) throw paths::OsError(errno ? errno : EACCES, path);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closed by hand before the test, because buffered bytes may fail only on the final flush and
  // the destructor would hide that.
  out.close();
  if (!out) throw paths::OsError(errno ? errno : EIO, path);
}

bool usable_clip(const std::string& path) {
  std::error_code ec;
  // A missing file or a failed query counts as unusable and does not throw.
  if (!fs::is_regular_file(path, ec)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size >= MIN_CLIP_BYTES;
}

// A concat-list entry: the name quoted, a quote inside it written '\''.
std::string concat_entry(const std::string& name) {
  // The name it's.mp4 becomes file 'it'\''s.mp4': the quote is closed, an escaped one added and
  // the quoting opened again.
  std::string quoted = "file '";
  for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'\n";
}

}  // namespace

// Batches count from 1 and clips from 0 within their batch, so the first is source_0001_00000.mp4.
// The name must match what segment_output_pattern makes FFmpeg write.
std::string source_clip_name(std::size_t batch_number, std::size_t index) {
  return fmt::format("source_{:04d}_{:05d}.mp4", batch_number, index);
}

// FFmpeg fills in %05d itself, so a percent sign in the folder is doubled to stay literal: /a%b
// gives /a%%b/source_0001_%05d.mp4 for batch 1.
std::string segment_output_pattern(const std::string& work_dir, std::size_t batch_number) {
  std::string escaped;
  for (char c : work_dir) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return paths::join(escaped, fmt::format("source_{:04d}_%05d.mp4", batch_number));
}

// Boundaries are frame numbers within the batch. At 30 fps, 30 and 45 give
// "0,1.000000000,1.500000000"; nine decimals keep the rounding far below the length of a frame.
std::string forced_key_frame_times(const std::vector<std::int64_t>& boundaries, std::int64_t fps) {
  std::string times = "0";
  for (std::int64_t b : boundaries) {
    times += fmt::format(",{:.9f}", static_cast<double>(b) / static_cast<double>(fps));
  }
  return times;
}

// Returns one clip path per chunk, in plan order. Each batch is trimmed as one range and cut only
// at the chunks' end frames, so the chunks of a batch must follow each other in the source without
// gaps.
std::vector<std::string> _encode_normalized_source_segments(const std::string& video_path,
                                                            const timeline::TimelinePlan& plan,
                                                            const std::string& work_dir, bool force_bt709) {
  // Absolute before any FFmpeg run, so no path resolves against another folder.
  const std::string dir = paths::abspath(work_dir);
  const std::string source = paths::media_arg(paths::abspath(video_path));
  const auto& chunks = plan.chunks;
  std::vector<std::string> paths_out;
  if (chunks.empty()) return paths_out;
  const std::string color_filter = force_bt709 ? interpolation::_rife_source_color_filter(video_path) : std::string();
  // Rounds up so that a partly filled last batch counts: 9 chunks in batches of 4 would give (9 +
  // 3) / 4 = 3.
  const std::size_t total_batches = (chunks.size() + _SOURCE_SEGMENT_BATCH - 1) / _SOURCE_SEGMENT_BATCH;
  const std::string sealed = _sealed_source_filter(plan.source_total_frames, plan.fps);

  for (std::size_t first = 0, batch_number = 1; first < chunks.size(); first += _SOURCE_SEGMENT_BATCH, ++batch_number) {
    const std::size_t count = std::min(_SOURCE_SEGMENT_BATCH, chunks.size() - first);
    const std::int64_t batch_start = chunks[first].source_start_frame;
    const std::int64_t batch_end = chunks[first + count - 1].source_end_frame;
    // The order matters: trim needs the frame numbers of the whole source, and end_frame itself is
    // left out. Only then do the timestamps restart at 0 and count frames in steps of 1/fps, the
    // clock that the forced key-frame times refer to.
    const std::string batch_filter =
        (color_filter.empty() ? std::string() : color_filter + ",") + sealed +
        fmt::format(",trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS,settb=expr=1/{},setpts=N", batch_start,
                    batch_end, plan.fps);
    std::vector<std::string> common = {"-i", source, "-map", "0:v:0", "-an", "-vf", batch_filter};
    append_encoder(common, _INTERMEDIATE_CRF);
    append(common, {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-video_track_timescale", "30000"});
    if (force_bt709) append_bt709_tags(common);
    console::print_line_flushed(
        fmt::format("[Timeline] Source segment batch {}/{} ({} chunks)", batch_number, total_batches, count));

    // A single chunk has no inner boundary to hand to the segment muxer. It is written directly,
    // under the name the muxer would have used for its first clip.
    if (count == 1) {
      const std::string only = paths::join(dir, source_clip_name(batch_number, 0));
      common.push_back(paths::media_arg(only));
      render::_run_ffmpeg_command(common, "统一源帧生成");
      paths_out.push_back(only);
      continue;
    }
    std::vector<std::int64_t> boundaries;
    std::string segment_frames;
    // The last chunk's end is the end of the batch and not a cut. A batch that starts at 100 with
    // ends at 130, 150 and 180 gives the boundaries 30 and 50, and so three clips.
    for (std::size_t i = first; i + 1 < first + count; ++i) {
      boundaries.push_back(chunks[i].source_end_frame - batch_start);
      if (!segment_frames.empty()) segment_frames += ',';
      segment_frames += std::to_string(boundaries.back());
    }
    const std::string keyframes = paths::join(dir, fmt::format("source_keyframes_{:04d}.txt", batch_number));
    write_text_file(keyframes, forced_key_frame_times(boundaries, plan.fps));
    // The slash makes FFmpeg read the option's value from the file, which keeps a long list off
    // the command line. The segment muxer cuts at key frames only, so both lists have to name the
    // same frames.
    append(common, {"-/force_key_frames", keyframes, "-f", "segment", "-segment_format", "mp4", "-segment_frames",
                    segment_frames, "-reset_timestamps", "1",
                    paths::media_arg(segment_output_pattern(dir, batch_number))});
    render::_run_ffmpeg_command(common, "统一源帧切片");
    // These are the names the run should have produced; whether the files exist is tested after
    // the last batch.
    for (std::size_t i = 0; i < count; ++i) paths_out.push_back(paths::join(dir, source_clip_name(batch_number, i)));
  }

  bool complete = paths_out.size() == chunks.size();
  for (const std::string& p : paths_out) complete = complete && usable_clip(p);
  if (!complete) throw std::runtime_error("源视频切片数量不一致");
  return paths_out;
}

// Re-encodes one source clip to exactly target_frames frames at fps and throws if the result does
// not hold to that.
void _encode_normalized_chunk(const std::string& input_path, std::int64_t source_frames, std::int64_t target_frames,
                              const std::string& output_path, std::string_view mode, std::int64_t fps) {
  std::vector<std::string> args = {"-i", paths::media_arg(paths::abspath(input_path)), "-map", "0:v:0", "-an", "-vf",
                                   _cfr_chunk_transform_filter(source_frames, target_frames, mode, fps)};
  append_encoder(args, _INTERMEDIATE_CRF);
  append(args, {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-video_track_timescale", "30000",
                paths::media_arg(output_path)});
  render::_run_ffmpeg_command(args, "分片视频帧变换编码");
  // The clip's own index settles the contract without an FFprobe start;
  // anything it cannot prove goes to the full check and its error text.
  if (!mp4_shows_constant_rate(output_path, target_frames, fps)) {
    _assert_exact_video_contract(output_path, target_frames, fps);
  }
}

// The two lists run in parallel by position. A count the index cannot prove is asked of FFprobe,
// and the first clip that differs ends the check with an error.
void _assert_clip_frame_counts(const std::vector<std::string>& clips, const std::vector<std::int64_t>& frames) {
  if (clips.size() != frames.size()) throw std::runtime_error("源视频切片数量不一致");
  for (std::size_t i = 0; i < clips.size(); ++i) {
    std::optional<std::int64_t> actual = mp4_video_sample_count(clips[i]);
    if (!actual) actual = _probe_video_contract(clips[i]).frames;
    if (*actual != frames[i]) {
      throw std::runtime_error(fmt::format("视频片段帧数不一致: {} expected={}, actual={}", paths::basename(clips[i]),
                                           frames[i], *actual));
    }
  }
}

// The last frame is repeated without end and the trim then stops at total_frames, so a short input
// is padded and a long one cut. Without the trim the stream would never finish.
std::string concat_video_filter(std::int64_t total_frames, std::int64_t fps, bool force_bt709,
                                std::string_view subtitle_filter) {
  std::string filter = fmt::format(
      "settb=expr=1/{0},setpts=N,fps=fps={0}:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,"
      "trim=end_frame={1},settb=expr=1/{0},setpts=N",
      fps, total_frames);
  if (force_bt709) {
    filter += ",format=yuv420p,setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
  }
  // Subtitles come last, when the timestamps already count the final video's frames.
  if (!subtitle_filter.empty()) filter += "," + std::string(subtitle_filter);
  return filter;
}

// Joins the clips in list order and encodes the result at the final quality. The list file is
// written into work_dir and replaces one from an earlier run.
void _concat_timeline_clips(const std::vector<std::string>& clips, std::int64_t total_frames,
                            const std::string& output_path, std::int64_t fps, const std::string& work_dir,
                            bool force_bt709, const std::string& subtitle_filter) {
  if (clips.empty()) throw std::runtime_error("没有可拼接的视频片段");
  const std::string dir = paths::abspath(work_dir);
  std::string list;
  for (const std::string& clip : clips) {
    // The list names clips relative to its own folder; one elsewhere would
    // be read from the wrong place.
    if (paths::dirname(paths::abspath(clip)) != dir) {
      throw std::runtime_error("视频片段不在工作目录中: " + clip);
    }
    list += concat_entry(paths::basename(clip));
  }
  write_text_file(paths::join(dir, "rife_concat.txt"), list);

  // The list is passed by bare name, so the run is given the folder as well; output_path is made
  // absolute so that it does not depend on that folder.
  std::vector<std::string> args = {"-f",   "concat",  "-safe", "0",   "-i",
                                   paths::media_arg("rife_concat.txt"), "-map", "0:v:0", "-an", "-vf",
                                   concat_video_filter(total_frames, fps, force_bt709, subtitle_filter)};
  append_encoder(args, _FINAL_CRF);
  append(args, {"-pix_fmt", "yuv420p", "-r", std::to_string(fps), "-fps_mode", "cfr", "-frames:v",
                std::to_string(total_frames), "-video_track_timescale", "30000"});
  if (force_bt709) append_bt709_tags(args);
  args.push_back(paths::media_arg(paths::abspath(output_path)));
  render::_run_ffmpeg_command(args, "视频片段统一拼接", dir);
  if (!mp4_shows_constant_rate(output_path, total_frames, fps)) {
    _assert_exact_video_contract(output_path, total_frames, fps);
  }
  if (force_bt709) interpolation::_assert_bt709_color_contract(output_path, "RIFE 拼接视频");
}

// Maps finished chunks onto 15..70 with integer division: 1 of 4 gives 15 + 55 / 4 = 28, and 4 of
// 4 gives 70. The total must not be 0.
int segmented_progress(std::size_t done, std::size_t total) {
  return 15 + static_cast<int>(55 * done / total);
}

namespace {

std::size_t stretch_workers(const std::string& strategy, std::size_t jobs, std::size_t budget) {
  // The interpolator brings its own worker threads; FFmpeg re-encodes of a
  // few frames mostly wait on process start-up and probing, so they share
  // the profile's thread budget.
  if (jobs == 0) return 0;
  // One worker at a time, which then receives the whole thread budget as its share.
  if (strategy == "rife") return 1;
  // No more workers than chunks: 3 chunks with a budget of 8 start 3 workers.
  return std::min(budget, jobs);
}

}  // namespace

void _render_plan_segmented(const std::string& video_path, const timeline::TimelinePlan& plan,
                            const std::string& output_path, const std::string& strategy, const std::string& work_dir,
                            const std::string& subtitle_filter) {
  // This one flag picks the colour handling of every step as well as the way chunks are stretched.
  const bool force_bt709 = strategy == "rife";
  const std::string dir = paths::abspath(work_dir);
  const std::vector<std::string> source_clips = _encode_normalized_source_segments(video_path, plan, dir, force_bt709);
  const std::string mode = single_pass_mode(strategy);
  const std::size_t n = std::min(plan.chunks.size(), source_clips.size());
  std::vector<std::string> clips(n);
  std::vector<std::int64_t> clip_frames(n);
  std::vector<std::size_t> stretched;  // positions to render, in plan order
  for (std::size_t position = 0; position < n; ++position) {
    const timeline::TimelineChunk& chunk = plan.chunks[position];
    clip_frames[position] = chunk.target_frames();
    // A cue of 30 source frames with 45 target frames is rendered anew. All other chunks use their
    // source clip as it is, so its frame count must already equal the target; the check before the
    // join enforces that.
    if (chunk.kind == timeline::ChunkKind::cue && chunk.target_frames() > chunk.source_frames()) {
      clips[position] = paths::join(dir, fmt::format("rendered_{:05d}.mp4", position));
      stretched.push_back(position);
    } else {
      clips[position] = source_clips[position];
    }
  }

  // Stretched chunks render on worker threads, taken in plan order; this
  // thread prints progress over the finished prefix of the plan, so the
  // percentages come out as one chunk after another would print them. After
  // a failure no further chunk starts; the running ones are waited for (no
  // child outlives the render) and the first failing chunk in plan order is
  // the error reported, as a one-by-one render would report it.
  std::vector<char> finished(n, 1);
  // Chunks that need no rendering count as finished from the start, so progress passes over them
  // at once.
  for (std::size_t position : stretched) finished[position] = 0;
  // One slot per plan position, so the error can be chosen by plan order and not by which worker
  // failed first.
  std::vector<std::exception_ptr> errors(n);
  std::mutex mutex;
  std::condition_variable changed;
  // These counters, the failed flag and the finished and errors lists are shared with the workers
  // and are touched only under the mutex while they run.
  std::size_t next_job = 0, running = 0;
  bool failed = false;
  // Called without the lock. It reads only the plan and the path lists, which stay unchanged until
  // the workers are joined.
  auto render_one = [&](std::size_t position) {
    const timeline::TimelineChunk& chunk = plan.chunks[position];
    if (force_bt709) {
      interpolation::apply_rife_interpolation(source_clips[position], clips[position], chunk.target_frames(),
                                              static_cast<int>(plan.fps));
    } else {
      _encode_normalized_chunk(source_clips[position], chunk.source_frames(), chunk.target_frames(), clips[position],
                               mode, plan.fps);
    }
  };
  const auto budget = static_cast<std::size_t>(std::max(1, render::_render_performance_config().threads));
  const std::size_t workers = stretch_workers(strategy, stretched.size(), budget);
  // Children side by side split the budget, so the profile's promise holds
  // for the whole render, not for each child.
  const int share = static_cast<int>(std::max<std::size_t>(1, budget / std::max<std::size_t>(1, workers)));
  auto work = [&] {
    render::ThreadShare thread_share(share);
    std::unique_lock lock(mutex);
    while (!failed && next_job < stretched.size()) {
      // Taken under the lock, so no two workers get the same chunk. As chunks are claimed in plan
      // order, those before a failing one have already started and can still report their own
      // error.
      const std::size_t position = stretched[next_job++];
      ++running;
      // Released for the long render, so that other workers can take chunks and the main thread
      // can print.
      lock.unlock();
      std::exception_ptr error;
      // An exception that left the thread function would end the whole program, so it is stored
      // and thrown again on the calling thread.
      try {
        render_one(position);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      --running;
      if (error) {
        errors[position] = error;
        failed = true;
      } else {
        finished[position] = 1;
      }
      // Sent after failures too, since the main thread may be waiting for the running count to
      // drop to 0.
      changed.notify_all();
    }
  };

  std::vector<std::thread> threads;
  std::exception_ptr start_error;
  {
    // Held while the threads are started, so no worker takes a chunk before this thread waits or
    // leaves the block.
    std::unique_lock lock(mutex);
    // If starting a thread fails, those already started still have to be joined; destroying a
    // joinable std::thread would end the program.
    try {
      for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work);
    } catch (...) {
      // No thread to spare: the started ones finish their chunk, then the
      // render fails.
      start_error = std::current_exception();
      failed = true;
    }
    int last_progress = -1;
    std::size_t printed = 0;
    for (;;) {
      // Advances only over an unbroken run from the start. If chunks 0 and 2 are done and 1 is
      // not, only chunk 0 is reported; once 1 finishes, 1 and 2 follow together.
      while (printed < n && finished[printed]) {
        const int progress = segmented_progress(++printed, n);
        // With many chunks several fall on the same percentage, which is then printed once.
        if (progress != last_progress) {
          console::print_line_flushed("[PROGRESS] " + std::to_string(progress));
          last_progress = progress;
        }
      }
      if (printed == n) break;
      // After a failure the loop goes on until no chunk is running, so progress that still
      // completes is printed.
      if (failed && running == 0) break;
      if (threads.empty()) break;
      // Waiting releases the mutex and takes it back on waking; the loop tests everything again,
      // so a wake-up without news does no harm.
      changed.wait(lock);
    }
  }
  // Joined after the lock's scope has ended: a worker needs the mutex to finish its loop, so
  // joining while holding it would hang.
  for (std::thread& t : threads) t.join();
  // The workers have ended, so the list can be read without the lock, and the lowest plan position
  // with an error wins.
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  // Comes second, so a chunk's own error is reported ahead of the failure to start a thread.
  if (start_error) std::rethrow_exception(start_error);
  // Must come before the join, whose padding and trimming bring the total length out right even
  // when a clip is a frame short, and every later clip would then sit at the wrong time.
  _assert_clip_frame_counts(clips, clip_frames);
  _concat_timeline_clips(clips, plan.total_frames, output_path, plan.fps, dir, force_bt709, subtitle_filter);
}

}  // namespace qvn::advanced
