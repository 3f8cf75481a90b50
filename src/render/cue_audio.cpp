/*
 * Checks a list of clips, has FFmpeg delay and sum them into a temporary WAV, measures that file
 * with FFprobe and only then puts it in the output's place. Checks on the items, paths and offsets
 * come before the first directory or file is created, so a refused list leaves nothing behind. A
 * later failure throws ahead of the commit, which leaves the previous output as it was.
 */
#include "render/cue_audio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "base/numbers.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace qvn::render {

namespace {

namespace fs = std::filesystem;
using json::Json;

// The count in this text repeats _MAX_COMBINE_CUE_AUDIO_ITEMS; change both together.
const char* const LIST_SIZE_ERROR = "配音合并清单必须包含 1 到 64 个音频片段";
const char* const OUTPUT_KIND_ERROR = "配音合并输出必须是 WAV 文件";
const char* const OVERWRITE_ERROR = "配音合并输出不能覆盖输入音频";
const char* const TOO_LONG_ERROR = "配音合并结果超出 WAV 文件的 4 GiB 上限（约 6.7 小时），请减小偏移或缩短音频";
const char* const NO_WAV_ERROR = "本地配音合并没有生成有效 WAV 文件";
const char* const NO_DURATION_ERROR = "无法读取合并后配音时长";

// position counts from 1. Being noreturn lets callers read a value right after the check that
// refuses its absence.
[[noreturn]] void refuse_item(std::size_t position, const char* what) {
  throw std::invalid_argument("第 " + std::to_string(position) + " 个配音" + what);
}

bool usable_audio_path(const Json& path) {
  if (!path.is_string()) return false;
  const std::string& p = path.get_ref<const std::string&>();
  // stat stops at the first NUL, so a path holding one would be tested under a shorter name.
  if (p.empty() || p.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  static const char* const extensions[] = {".m4a", ".aac", ".wav", ".mp3", ".flac", ".ogg"};
  const std::string ext = paths::lower_extension(p);
  return std::any_of(std::begin(extensions), std::end(extensions), [&](const char* e) { return ext == e; });
}

std::optional<double> usable_offset(const Json& offset) {
  if (!offset.is_number()) return std::nullopt;  // booleans are not numbers here
  double o = offset.get<double>();
  // Both ends are allowed. 30000 passes here but is refused later, being beyond the roughly
  // 24347.9 s a WAV can hold.
  if (!std::isfinite(o) || o < 0 || o > _MAX_COMBINE_CUE_AUDIO_OFFSET_SECONDS) return std::nullopt;
  return o;
}

struct Clip {
  std::string path;  // absolute
  double offset;
};

std::vector<Clip> validated_clips(const Json& items, const std::string& output_identity) {
  std::vector<Clip> clips;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    const std::size_t position = i + 1;
    // Exactly two keys, both of them named, leaves no room for an extra one.
    if (!item.is_object() || item.size() != 2 || !item.contains("path") || !item.contains("offset")) {
      refuse_item(position, "片段格式无效");
    }
    if (!usable_audio_path(item["path"])) refuse_item(position, "音频不可用");
    std::optional<double> offset = usable_offset(item["offset"]);
    if (!offset) refuse_item(position, "偏移无效");
    std::string path = paths::abspath(item["path"].get<std::string>());
    // Compared by resolved path, so a symbolic link to the output is caught too.
    if (paths::realpath(path) == output_identity) throw std::invalid_argument(OVERWRITE_ERROR);
    clips.push_back({std::move(path), *offset});
  }
  return clips;
}

proc::Result run_limited(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const char* what) {
  proc::Options options;
  // Keeps stdout apart from stderr: FFprobe's number is parsed from one, FFmpeg's messages are
  // quoted from the other.
  options.output = proc::Output::Separate;
  options.timeout = limit;
  proc::Result r = proc::run(argv, options);
  if (r.timed_out) {
    const auto ms = limit.count();
    // 30000 ms reads as 30, 1500 ms as 1.5.
    std::string seconds = ms % 1000 == 0 ? std::to_string(ms / 1000) : num::repr(static_cast<double>(ms) / 1000.0);
    throw CommandTimeout(std::string(what) + " 运行超过 " + seconds + " 秒，已停止");
  }
  return r;
}

}  // namespace

std::int64_t cue_delay_ms(double offset_seconds) {
  // Halves go to the even side: 0.0625 s is 62.5 ms and gives 62, 0.1875 s is 187.5 ms and gives
  // 188.
  double d = num::round_half_even(offset_seconds * 1000.0);
  return d > 0 ? static_cast<std::int64_t>(d) : 0;
}

std::string cue_audio_filter_graph(const std::vector<double>& offsets) {
  std::string graph;
  std::string mix;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    const std::string label = "cue_audio_" + std::to_string(k);
    // all=1 applies the single delay to both channels; without it only the first would move.
    graph += "[" + std::to_string(k) + ":a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,adelay=" +
             std::to_string(cue_delay_ms(offsets[k])) + ":all=1[" + label + "];";
    mix += "[" + label + "]";
  }
  // normalize=0 adds the clips at full level instead of scaling them down as inputs grow in
  // number, and duration=longest runs to the last clip's end.
  return graph + mix + "amix=inputs=" + std::to_string(offsets.size()) +
         ":duration=longest:dropout_transition=0:normalize=0[combined]";
}

double combine_cue_audio(const Json& audio_items, std::string_view output_path, const CombineTools& tools) {
  if (!audio_items.is_array() || audio_items.empty() || audio_items.size() > _MAX_COMBINE_CUE_AUDIO_ITEMS) {
    throw std::invalid_argument(LIST_SIZE_ERROR);
  }
  const std::string output = paths::abspath(output_path);
  if (paths::lower_extension(output) != ".wav") throw std::invalid_argument(OUTPUT_KIND_ERROR);
  const std::vector<Clip> clips = validated_clips(audio_items, paths::realpath(output));
  // A clip cannot end before its offset: refuse before FFmpeg writes gigabytes.
  for (const Clip& c : clips) {
    if (c.offset > MAX_COMBINED_CUE_AUDIO_SECONDS) throw std::invalid_argument(TOO_LONG_ERROR);
  }

  fs::create_directories(paths::dirname(output));
  outfile::PendingOutput pending(output);
  const std::string temp = paths::media_arg(pending.temp_path().string());

  std::vector<double> offsets;
  std::vector<std::string> argv = {tools.ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
  for (const Clip& c : clips) {
    // Inputs go in clip order, which is what ties [k:a] in the graph to offsets[k].
    argv.insert(argv.end(), {"-i", paths::media_arg(c.path)});
    offsets.push_back(c.offset);
  }
  argv.insert(argv.end(), {"-filter_complex", cue_audio_filter_graph(offsets), "-map", "[combined]", "-vn", "-c:a",
                           "pcm_s16le", "-ar", "44100", "-ac", "2"});
  // The container follows the name; a link to a file named otherwise still gets WAV.
  if (paths::lower_extension(temp) != ".wav") argv.insert(argv.end(), {"-f", "wav"});
  argv.push_back(temp);
  proc::Result mixed = run_limited(argv, tools.ffmpeg_limit, "本地配音合并超时：FFmpeg");
  if (mixed.status != 0) {
    throw std::runtime_error("本地配音合并失败 (FFmpeg " + std::to_string(mixed.status) + "): " +
                             error_tail(mixed.error, 8));
  }
  struct stat st;
  // 44 bytes is a bare PCM WAV header, so a file no longer than that has no samples.
  if (::stat(temp.c_str(), &st) != 0 || st.st_size <= 44) throw std::runtime_error(NO_WAV_ERROR);
  // The earlier check knew only offsets: one of 24000 s passes it, yet a 600 s clip there ends
  // past the limit.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_WAV_FILE_BYTES) throw std::runtime_error(TOO_LONG_ERROR);

  proc::Result probed = run_limited({tools.ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                                     "default=noprint_wrappers=1:nokey=1", temp},
                                    tools.ffprobe_limit, "读取合并后配音时长超时：FFprobe");
  // FFprobe ends its line with a newline, stripped before parsing.
  std::optional<double> duration = num::parse_float(text::strip(text::decode_lossy(probed.output)));
  if (probed.status != 0 || !duration || !std::isfinite(*duration) || *duration <= 0) {
    throw std::runtime_error(NO_DURATION_ERROR);
  }
  pending.commit();
  return *duration;
}

}  // namespace qvn::render
