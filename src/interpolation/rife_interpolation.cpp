/*
 * Turns a clip into an exact number of frames in stages: check the request, extract the source as
 * numbered images, interpolate them to the target count, encode the result and compare it with the
 * source. Both image folders live in one workspace, which is closed on success and on failure
 * alike. Execution profiles are tried in order over the same extracted input. Only a
 * _RifeRetryableError moves on to the next profile; any other exception ends the call. The profile
 * that passes is stored in a process-wide cache under the runtime's key, for later clips to use.
 */
#include "interpolation/rife_interpolation.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/console.h"
#include "base/fatal_signal.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "advanced/renderer_constants.h"
#include "advanced/video_contract.h"
#include "interpolation/rife_errors.h"
#include "interpolation/rife_profiles.h"
#include "interpolation/rife_runtime.h"
#include "interpolation/video_probes.h"
#include "interpolation/visual_check.h"
#include "render/ffmpeg_runner.h"
#include "render/render_profiles.h"
#include "timeline/render_workspace.h"

namespace qvn::interpolation {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoTrustedRuntime = "可信 RIFE 运行时不可用，已拒绝改用其他补帧策略";

// The result is ignored on purpose: a file that is already absent is the state the callers want.
void remove_file_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Removal errors are dropped into ec, but a failure to create the folder still throws.
void recreate_empty_folder(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path);
}

// Eight digits, zero-padded, so frame 1 is 00000001.png. Extraction and encoding both pass
// -start_number 1 to agree with this numbering.
std::string frame_pattern(const std::string& folder) {
  return paths::join(folder, std::string("%08d.") + _RIFE_IMAGE_EXTENSION);
}

// One interpolator run with the executable that was just checked again.
void run_interpolator(const RifeExecutionProfile& profile, const std::string& frames_in,
                      const std::string& frames_out, std::int64_t target_frames) {
  // The tree may have changed since the last check: check it once more
  // and run the very file that was hashed, with no path lookup between.
  std::optional<CheckedRifeRuntime> runtime = check_rife_runtime();
  // A plain runtime_error, not a retryable one: every profile uses the same runtime, so trying
  // another could not help.
  if (!runtime) throw std::runtime_error(kNoTrustedRuntime);
  std::vector<std::string> argv = {runtime->executable, "-i", frames_in, "-o", frames_out,
                                   "-n", std::to_string(target_frames), "-j", profile.workers,
                                   "-f", std::string("%08d.") + _RIFE_IMAGE_EXTENSION, "-m", runtime->model_dir};
  // Without a device no -g is passed, which leaves the choice of GPU to the interpolator.
  if (profile.device) {
    argv.push_back("-g");
    argv.push_back(*profile.device);
  }
  if (profile.uhd_mode) argv.push_back("-u");
  proc::Options options;
  options.output = proc::Output::Separate;
  options.program_fd = runtime->fd();
  proc::Result r = proc::run(argv, options);
  if (r.status == 0) return;
  const std::string out = text::decode_lossy(r.output), err = text::decode_lossy(r.error);
  std::string combined = out;
  // The separator goes in only when both streams have text, so output on stderr alone does not
  // begin with an empty line.
  if (!err.empty()) combined += (combined.empty() ? "" : "\n") + err;
  const std::string message = "进程失败 (exit " + std::to_string(r.status) + "):\n" + render::error_tail(combined, 12);
  // The whole output is classified, not the shortened message, so a telling line early in a long
  // log still counts. A fatal failure skips the remaining profiles; any other nonzero exit lets
  // the next one try.
  if (_rife_process_failure_is_fatal(combined)) throw std::runtime_error(message);
  throw _RifeDeviceError(message);
}

}  // namespace

bool apply_rife_interpolation(const std::string& input_path, const std::string& output_path,
                              std::int64_t target_frames, int output_fps) {
  const std::optional<std::string> rife_exe = get_rife_executable().first;
  // Nothing has been written before the workspace exists, so the refusals from here down to it
  // leave a file already at output_path alone.
  if (!rife_exe) throw std::runtime_error(kNoTrustedRuntime);
  if (target_frames <= 0) throw std::runtime_error("RIFE 目标帧数无效");
  const std::int64_t source_frames = advanced::_probe_video_contract(input_path).frames;
  if (source_frames < 2) {
    throw std::runtime_error("RIFE 至少需要 2 帧输入，实际为 " + std::to_string(source_frames) + " 帧");
  }
  // Both limits apply. A 10-frame source may reach 160 frames but not 161; from 1125 source frames
  // on, 16 times the source is 18000 or more and the fixed cap decides.
  if (target_frames > RIFE_MAX_TARGET_FRAMES || target_frames > RIFE_MAX_STRETCH * source_frames) {
    throw std::runtime_error("RIFE 目标过大 (" + std::to_string(source_frames) + " -> " +
                             std::to_string(target_frames) + ")，拒绝生成海量图片");
  }
  const Geometry geometry = _probe_video_geometry(input_path);
  const std::string temp_parent =
      _select_rife_temp_parent(output_path, geometry.first, geometry.second, source_frames, target_frames);

  timeline::RenderWorkspace workspace(temp_parent);
  // A stop signal removes the frames too; a killed run leaves them to the
  // next workspace's sweep.
  fatal::Removal frames_removal(workspace.path(), fatal::Kind::Folder);
  const std::string work_dir = workspace.path();
  const std::string frames_in = paths::join(work_dir, "frames_in");
  const std::string frames_out = paths::join(work_dir, "frames_out");
  try {
    fs::create_directories(frames_in);
    fs::create_directories(frames_out);
    // Read from the source once and put back by setsar at encoding, so a 4/3 input stays 4/3
    // whatever the interpolator's images say.
    const std::string source_sar = _probe_video_sar(input_path);
    console::print_line_flushed("[RIFE] 精确补帧: " + std::to_string(source_frames) + " -> " +
                                std::to_string(target_frames) + " frames @ " + std::to_string(output_fps) + "/1");
    // Passthrough writes one image for each decoded frame, with none repeated or dropped to even
    // out the rate, so the count can be held against source_frames. Low PNG compression trades
    // disk space for speed in files that are soon deleted.
    render::_run_ffmpeg_command({"-i", paths::abspath(input_path), "-map", "0:v:0", "-fps_mode", "passthrough",
                                 "-start_number", "1", "-pix_fmt", "rgb24", "-compression_level", "1",
                                 frame_pattern(frames_in)},
                                "RIFE 输入帧提取");
    // Not retryable, because every profile would read this same faulty input.
    if (!_numbered_image_contract(frames_in, source_frames)) throw std::runtime_error("RIFE 输入帧序列不连续");

    auto [runtime_key, profiles] = _rife_execution_profiles(*rife_exe);
    std::vector<std::string> failures;
    for (std::size_t attempt = 1; attempt <= profiles.size(); ++attempt) {
      const RifeExecutionProfile& profile = profiles[attempt - 1];
      // Images left by a failed attempt could fill gaps in this one's sequence and let it pass the
      // count check. The input folder is kept, since no attempt needs it extracted again.
      recreate_empty_folder(frames_out);
      remove_file_quietly(output_path);
      console::print_line_flushed("[RIFE] 执行配置 " + std::to_string(attempt) + "/" + std::to_string(profiles.size()) +
                                  ": " + profile.label + ", workers=" + profile.workers);
      try {
        run_interpolator(profile, frames_in, frames_out, target_frames);
        // Exit status 0 is not taken as proof: a run that wrote too few images is treated as a
        // device failure.
        if (!_numbered_image_contract(frames_out, target_frames)) {
          throw _RifeDeviceError("输出帧序列不匹配目标 " + std::to_string(target_frames));
        }
        // With a time base of 1/output_fps and setpts=N, frame N is shown at N/output_fps, so
        // frame 3 at 30 fps starts at 0.1 s. The scale step does the actual RGB to BT.709
        // limited-range conversion; setparams only labels the frames, so the two must name the
        // same matrix and range.
        std::vector<std::string> encode = {"-framerate", std::to_string(output_fps), "-start_number", "1", "-i",
                                           frame_pattern(frames_out), "-frames:v", std::to_string(target_frames),
                                           "-vf",
                                           "setsar=sar=" + source_sar + ",settb=expr=1/" + std::to_string(output_fps) +
                                               ",setpts=N,scale=out_range=tv:out_color_matrix=bt709,format=yuv420p,"
                                               "setparams=range=limited:color_primaries=bt709:color_trc=bt709:"
                                               "colorspace=bt709",
                                           "-an"};
        for (std::string& a : render::_render_video_encoder_args(advanced::_INTERMEDIATE_CRF)) encode.push_back(std::move(a));
        // A timescale of 30000 makes one frame at 30 fps exactly 1000 ticks.
        for (const char* a : {"-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace", "bt709", "-color_primaries",
                              "bt709", "-color_trc", "bt709", "-fps_mode", "passthrough", "-video_track_timescale",
                              "30000"}) {
          encode.emplace_back(a);
        }
        encode.push_back(paths::media_arg(output_path));
        render::_run_ffmpeg_command(encode, "RIFE 输出编码");
        _assert_rife_visual_contract(input_path, output_path, source_frames, target_frames, output_fps);
        // Stored only after the visual check, so a profile that runs but draws corrupt frames is
        // not remembered.
        _RIFE_PROFILE_CACHE()[runtime_key] = profile;
        console::print_line_flushed("[RIFE] " + profile.label + " 输出核验通过。");
        // Close first, release second: a stop signal arriving between the two still finds the
        // folder registered for removal.
        workspace.close();
        frames_removal.release();
        return true;
      } catch (const _RifeRetryableError& e) {
        std::string failure = profile.label + ": " + e.what();
        failures.push_back(failure);
        console::print_line_flushed("[RIFE] " + failure + "，继续尝试其他 RIFE 执行设备。");
      }
    }
    remove_file_quietly(output_path);
    std::string summary;
    // Only the last four failures are named: with seven, i starts at 3. The size test keeps the
    // unsigned subtraction from wrapping when there are fewer than four.
    for (std::size_t i = failures.size() > 4 ? failures.size() - 4 : 0; i < failures.size(); ++i) {
      if (!summary.empty()) summary += " | ";
      summary += failures[i];
    }
    throw std::runtime_error("所有 RIFE 执行配置均失败；未回退帧融合。" + summary);
  } catch (...) {
    // Also reached from the throw above and from failures before the first attempt, so an older
    // file at output_path is removed as well.
    remove_file_quietly(output_path);
    // An exception from close is swallowed here so that the caller receives the original error
    // through the rethrow.
    try {
      workspace.close();
    } catch (...) {
      // The lease is released by the destructor; a later sweep removes it.
    }
    frames_removal.release();
    throw;
  }
}

}  // namespace qvn::interpolation
