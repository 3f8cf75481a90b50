/*
 * Mixes the dubbed cues onto a timeline as long as the video, adds an optional background track
 * and joins the result to the original picture, drawing subtitles on when they are enabled. The
 * public function guards the source file and gives failures one form, while the inner one runs the
 * steps in order. The mixer is given file paths and reads them when the mix is written, so the cue
 * and background files must stay on disk until then. FFmpeg writes to a temporary, which becomes
 * the output only in the final commit.
 */
#include "render/basic_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/console.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "cli/failure_text.h"
#include "render/advanced_merge.h"
#include "render/audio_duration.h"
#include "render/block_mixer.h"
#include "render/ffmpeg_runner.h"
#include "render/mixer_prep.h"
#include "render/output_replace.h"
#include "render/render_profiles.h"
#include "render/sound_file.h"
#include "render/subtitle_burn.h"

namespace qvn::render {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* kFfmpegFailed = "ffmpeg error (see stderr output for detail)";

// Flushes after the line, so that a process reading the output through a pipe sees progress as it
// happens.
void print_flushed(const std::string& line) {
  console::print_line(line);
  console::flush();
}

// An empty file made by this run alone.
void create_exclusive(const fs::path& path) {
  // O_EXCL makes the call fail if the name already exists, even as a symbolic link, and 0600 keeps
  // the file private to the user. FFmpeg or the mixer fills it later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  ::close(fd);
}

// The converted cue must outlive its batch folder, since the mix reads it
// on both passes: a second name for the same file, or a copy where links
// are not possible.
void keep_converted(const std::string& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return;
  // A failed link, for example between two file systems, is not an error in itself; only a failing
  // copy is.
  files::copy_data(from, to.string());
}

// A probe failure is printed and turned into nullopt, which makes the merge return false instead
// of throwing.
std::optional<double> probe_video_duration(const std::string& video_path) {
  try {
    double duration = format_duration(probe_media(video_path));
    // NaN, infinity and negative lengths would break the frame count computed from this. Zero
    // passes and later gives a buffer of one frame.
    if (!std::isfinite(duration) || duration < 0.0) {
      throw std::runtime_error("duration " + num::repr(duration) + " is not a usable length");
    }
    return duration;
  } catch (const std::exception& e) {
    print_flushed(std::string("Error probing video duration: ") + e.what());
    return std::nullopt;
  }
}

// Converts the track for the mix and describes it; throws when it cannot.
MixBackground prepare_background(const std::string& bgm_path, double bgm_volume, const fs::path& wav,
                                 std::int64_t total_frames) {
  print_flushed(fmt::format("[Mixer] Mixing BGM track: {} (volume: {})", bgm_path, num::repr(bgm_volume)));
  // Checked before any work, since a NaN or infinite factor would spoil the samples it is
  // multiplied with.
  if (!std::isfinite(bgm_volume)) throw std::runtime_error("volume " + num::repr(bgm_volume) + " is not a number");
  create_exclusive(wav);
  // The bare name: start-up put the portable FFmpeg first on PATH.
  proc::Options options;
  options.output = proc::Output::Discard;
  // The track is brought to 16-bit stereo at 44100 Hz. "-y" is needed because the empty target
  // file already exists.
  proc::Result r = proc::run({"ffmpeg", "-i", paths::media_arg(bgm_path), "-ac", "2", "-acodec", "pcm_s16le", "-ar",
                              "44100", paths::media_arg(wav.string()), "-y"},
                             options);
  if (!r.ok()) throw std::runtime_error(kFfmpegFailed);
  SoundReader track(wav.string());
  MixBackground background;
  background.file = wav.string();
  background.volume = static_cast<float>(bgm_volume);
  // A track longer than the video is cut to it: with 2646000 frames of music and a total of
  // 441001, 441001 are used. A shorter one keeps its own length.
  background.frames = std::min<std::int64_t>(track.frames(), total_frames);
  return background;
}

// Takes files and folders alike and ignores errors, so a failed cleanup never hides the result or
// the original failure.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The cues, batch by batch, into the mixer.
void place_cues(BlockMixer& mixer, const Json& segments, bool align, double tts_volume, const fs::path& keep_dir) {
  const std::int64_t total = mixer.total_frames();
  MixerAudioBatches batches(segments, MIX_SAMPLE_RATE, total, align);
  while (std::optional<std::vector<PreparedCue>> batch = batches.next()) {
    for (const PreparedCue& cue : *batch) {
      const std::size_t i = cue.index;
      // This stands outside the try block, so an exception from it ends the merge, whereas a
      // failure further down costs only the one cue.
      const double s = segment_start_seconds(*cue.segment, i);
      // The start is cut down to a whole frame: at 44100 frames per second, 1.25 s is frame 55125.
      const auto start = static_cast<std::int64_t>(s * MIX_SAMPLE_RATE);
      print_flushed(fmt::format("[Mixer] Processing segment {}: {} (Start: {}s)", i, cue.source, num::repr(s)));
      try {
        MixCue placed = plan_mix_cue(cue.prepared, start, total, tts_volume);
        // A cue with no frames to place needs no audio, so no file is kept for it; it is still
        // passed to the mixer.
        if (placed.count > 0) {
          fs::path kept = keep_dir / fmt::format("cue-{}.wav", i);
          keep_converted(cue.prepared, kept);
          placed.file = kept.string();
        }
        mixer.add_cue(std::move(placed));
      } catch (const std::exception& e) {
        // One unusable cue is reported and skipped, and the rest of the dubbing goes on.
        print_flushed(fmt::format("[Mixer] Error processing segment {}: {}", cue.source, e.what()));
      }
    }
    // An empty batch has no last cue to take the progress from. Placing cues fills the range up to
    // 45: after index 9 of 20 segments, 45 * 10 / 20 prints 22.
    if (!batch->empty()) {
      print_flushed(fmt::format("[PROGRESS] {}", 45 * (batch->back().index + 1) / segments.size()));
    }
  }
}

// The plain final mux: picture copied, the mix as AAC, FFmpeg's console
// output straight to the backend's own.
void mux_copy(const std::string& video_path, const std::string& mixed, const std::string& output) {
  // With nothing to draw on the picture it can be copied without re-encoding. The maps take video
  // from the first input and audio from the second, so the source's own sound is left out.
  proc::Options options;
  options.output = proc::Output::Inherit;
  // The temporary keeps the destination's extension: the container is
  // named, so the result is MP4 whatever the output is called.
  proc::Result r = proc::run({ffmpeg_exe(), "-i", paths::media_arg(video_path), "-i", paths::media_arg(mixed), "-map",
                              "0:v", "-map", "1:a", "-acodec", "aac", "-shortest", "-vcodec", "copy", "-f", "mp4",
                              paths::media_arg(output), "-y"},
                             options);
  if (!r.ok()) throw std::runtime_error(kFfmpegFailed);
}

// The one encode with the subtitles drawn on; the subtitle file is named
// relative to work_dir, where FFmpeg runs.
void encode_with_subtitles(const std::string& video_path, const Json& segments, const SubtitleStyle& style,
                           const std::string& mixed, const std::string& output, const std::string& work_dir) {
  std::vector<SubtitleEvent> events = _subtitle_events_from_segments(segments);
  std::string filter = _prepare_timeline_subtitle_filter(video_path, events, style, work_dir);
  // FFmpeg runs inside work_dir, where relative paths would point elsewhere, so inputs and output
  // are made absolute. Only the subtitle file relies on that folder.
  std::vector<std::string> args = {"-i",   paths::media_arg(paths::abspath(video_path)),
                                   "-i",   paths::media_arg(paths::abspath(mixed)),
                                   "-map", "0:v:0",
                                   "-map", "1:a:0",
                                   "-vf",  filter};
  for (std::string& a : _render_video_encoder_args("18")) args.push_back(std::move(a));
  // FFmpeg applies options to the file named after them, so the output path has to come last.
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-shortest", "-movflags",
                           "+faststart", "-f", "mp4", paths::media_arg(paths::abspath(output))});
  _run_ffmpeg_command(args, "自动加速字幕与音频合并", work_dir);
}

bool merge_steps(const std::string& video_path, const Json& audio_segments, const std::string& output_path,
                 const MergeOptions& options) {
  const std::string profile = _normalize_render_performance_profile(options.performance_profile);
  // Needs its name: an unnamed temporary would be destroyed at once, while this one covers the
  // whole merge, the advanced renderer included.
  ScopedRenderProfile active_profile(profile);
  RenderPerformanceConfig config = _render_performance_config(profile);
  print_flushed(fmt::format("[Render] profile={}, threads={}, preset={}, rife_workers={}", config.name,
                            config.threads, config.preset, config.rife_workers));

  // Null or an empty list ends the merge with a message and false, not with an exception.
  if (json::is_falsy(audio_segments)) {
    console::print_line("No audio segments provided.");
    return false;
  }
  // An empty strategy and "auto_speedup" are both handled here, but only "auto_speedup" asks for
  // the cues to be aligned.
  if (!options.strategy.empty() && options.strategy != "auto_speedup") {
    AdvancedMergeOptions advanced{options.bgm_path, options.bgm_volume, options.subtitle_style, options.tts_volume,
                                  options.prepared_cache};
    return merge_video_advanced(video_path, audio_segments, output_path, options.strategy, advanced);
  }

  std::optional<double> duration = probe_video_duration(video_path);
  if (!duration) return false;
  // Past this the WAV's 32-bit sizes wrap and FFmpeg would read the mix cut short.
  if (!(*duration * MIX_SAMPLE_RATE < static_cast<double>(MIX_MAX_FRAMES))) {
    throw std::runtime_error(MIX_TOO_LONG_MESSAGE);
  }
  // The cast cuts off a partial frame and the added one makes up for it, so the buffer is never
  // empty: 10.5 s at 44100 gives 463051. The limit above keeps the cast in range.
  const auto total = static_cast<std::int64_t>(*duration * MIX_SAMPLE_RATE) + 1;
  print_flushed(fmt::format("[Mixer] Initialized buffer: {}s ({} samples)", num::fixed(*duration, 2), total));

  outfile::ScratchFolder work(files::system_temp_dir(), "merge");
  const fs::path kept_cues = work / "cues";
  fs::create_directory(kept_cues);
  BlockMixer mixer(total);
  place_cues(mixer, audio_segments, options.strategy == "auto_speedup", options.tts_volume, kept_cues);

  const fs::path bgm_wav = work / "track_bgm_std.wav";
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be checked is treated like an absent
  // track.
  if (options.bgm_path && !options.bgm_path->empty() && fs::exists(*options.bgm_path, ec)) {
    try {
      mixer.set_background(prepare_background(*options.bgm_path, options.bgm_volume, bgm_wav, total));
    } catch (const std::exception& e) {
      // Background music is optional: if it cannot be prepared, the video is still made with the
      // dubbing alone.
      print_flushed(std::string("[Mixer] Warning: BGM mixing failed, skipping: ") + e.what());
      remove_quietly(bgm_wav);
    }
  }
  const fs::path mixed = work / "merged.wav";
  create_exclusive(mixed);
  float peak = 0.0f;
  try {
    peak = mixer.write(mixed.string());
  } catch (const BackgroundReadError& e) {
    // The track is read during the write, so it can still fail here. It is then dropped and the
    // whole mix written again to the same file, which is why the cue files must survive the first
    // pass. Other errors are passed on.
    print_flushed(std::string("[Mixer] Warning: BGM mixing failed, skipping: ") + e.what());
    mixer.set_background(std::nullopt);
    remove_quietly(bgm_wav);
    peak = mixer.write(mixed.string());
  }
  // Empty after the fallback above, so this line appears only when the track is really in the mix.
  if (mixer.background()) {
    print_flushed(fmt::format("[Mixer] BGM mixed: {}s",
                              num::fixed(static_cast<double>(mixer.background()->frames) / MIX_SAMPLE_RATE, 2)));
  }
  // This only reports the peak; the mix file is already complete.
  if (limiter_applies(peak)) {
    console::print_line(fmt::format("[Mixer] Peak {} > 1.0, applying soft limiter.", num::fixed(peak, 2)));
  }

  console::print_line("[Mixer] Saved temporary merged audio to " + mixed.string());
  print_flushed("[PROGRESS] 50");
  // The mix is written: the kept cues and the converted track are done with.
  remove_quietly(kept_cues);
  remove_quietly(bgm_wav);

  outfile::PendingOutput out(output_path);
  std::optional<outfile::ScratchFolder> subtitle_dir;
  if (_subtitles_enabled(options.subtitle_style, audio_segments)) {
    // Made only when subtitles are drawn, beside the temporary output. The optional is declared
    // outside the branch, so the folder object lives until the function ends.
    subtitle_dir.emplace(fs::absolute(out.temp_path()).parent_path(), "auto_subtitles");
    encode_with_subtitles(video_path, audio_segments, options.subtitle_style, mixed.string(),
                          out.temp_path().string(), subtitle_dir->path().string());
  } else {
    mux_copy(video_path, mixed.string(), out.temp_path().string());
  }
  // Until this succeeds, the result exists only under its temporary name, so the success lines
  // must come after it.
  commit_with_retry(out, "Mixer", options.clock ? *options.clock : system_clock(), options.rename);
  print_flushed("[PROGRESS] 100");
  console::print_line("Final video saved to " + output_path);
  return true;
}

}  // namespace

bool merge_audios_to_video(const std::string& video_path, const Json& audio_segments, const std::string& output_path,
                           const MergeOptions& options) {
  // Replacing the source would lose its original audio for good.
  const std::string source = paths::realpath(video_path);
  const std::string target = paths::realpath(output_path);
  // Equal resolved paths catch symbolic links and relative spellings, and same_file also catches
  // two names of one file. The check sits before the try block, so its message reaches the caller
  // without the prefix added below.
  if (target == source || outfile::same_file(source, target)) throw std::invalid_argument(MERGE_OVER_SOURCE_MESSAGE);
  try {
    return merge_steps(video_path, audio_segments, output_path, options);
  } catch (const std::exception& e) {
    const std::string cause = e.what();
    print_flushed("Error merging video: " + cause);
    // The trace is printed before rethrowing, because the new exception carries only text and
    // loses the original type.
    console::print_line(cli::failure_trace(e), console::Stream::Err);
    // Searched for inside the cause, since other layers may have put text around it. The caller
    // then gets the busy message alone, without a prefix.
    if (cause.find(OUTPUT_FILE_BUSY_MESSAGE) != std::string::npos) throw std::runtime_error(OUTPUT_FILE_BUSY_MESSAGE);
    throw std::runtime_error("视频合并异常: " + cause);
  }
}

}  // namespace qvn::render
