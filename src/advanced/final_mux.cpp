/*
 * Assembles and runs the FFmpeg command that joins picture, speech and optional music in one MP4.
 * Building the argument list is kept apart from running it, so the list can be examined without
 * FFmpeg. Inputs are numbered by the order they are added, picture 0, speech 1 and music 2, and
 * the filter graph and the -map options depend on that order.
 */
#include "advanced/final_mux.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "advanced/renderer_constants.h"
#include "base/paths.h"
#include "render/ffmpeg_runner.h"

namespace qvn::advanced {

namespace fs = std::filesystem;

std::vector<std::string> mux_master_audio_arguments(const std::string& video_path, const std::string& audio_path,
                                                    const std::string& output_path,
                                                    const std::optional<std::string>& bgm_path, double bgm_volume) {
  std::vector<std::string> args = {"-i", paths::media_arg(paths::abspath(video_path)), "-i",
                                   paths::media_arg(paths::abspath(audio_path))};
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that cannot be examined
  // means speech only.
  const bool music = bgm_path && !bgm_path->empty() && fs::is_regular_file(*bgm_path, ec);
  if (music) {
    args.push_back("-i");
    args.push_back(paths::media_arg(paths::abspath(*bgm_path)));
    // std::max keeps 0 for NaN, as the larger-of rule does.
    const double volume = std::max(0.0, bgm_volume);
    // Speech comes first in amix, so duration=first ends the mix with it. With normalize=0 the
    // inputs are summed at full level, which can exceed full scale; the limiter then holds the
    // peaks near 0.98.
    const std::string graph = fmt::format(
        "[1:a:0]asetpts=PTS-STARTPTS,aresample={0},aformat=sample_fmts=fltp:channel_layouts=stereo[tts];"
        "[2:a:0]asetpts=PTS-STARTPTS,aresample={0},aformat=sample_fmts=fltp:channel_layouts=stereo,volume={1:.6f}"
        "[bgm];[tts][bgm]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.98[aout]",
        _ADVANCED_SAMPLE_RATE, volume);
    for (const std::string& a : {std::string("-filter_complex"), graph, std::string("-map"), std::string("0:v:0"),
                                 std::string("-map"), std::string("[aout]")}) {
      args.push_back(a);
    }
  } else {
    for (const char* a : {"-map", "0:v:0", "-map", "1:a:0"}) args.emplace_back(a);
  }
  // The list ends with -ar because its value, the sample rate, is pushed next. Copying the video
  // keeps the rendered frames as they are.
  for (const char* a : {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-ar"}) args.emplace_back(a);
  args.push_back(std::to_string(_ADVANCED_SAMPLE_RATE));
  // The container by name, not by the output's extension: the temporary
  // beside the destination takes the destination's name, whatever it is.
  for (const char* a : {"-ac", "2", "-shortest", "-movflags", "+faststart", "-f", "mp4"}) args.emplace_back(a);
  // Unlike the inputs, the output is not made absolute.
  args.push_back(paths::media_arg(output_path));
  return args;
}

void _mux_master_audio(const std::string& video_path, const std::string& audio_path, const std::string& output_path,
                       const std::optional<std::string>& bgm_path, double bgm_volume) {
  render::_run_ffmpeg_command(
      mux_master_audio_arguments(video_path, audio_path, output_path, bgm_path, bgm_volume), "最终音画封装");
}

}  // namespace qvn::advanced
