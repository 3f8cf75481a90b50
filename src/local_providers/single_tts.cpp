// One cue through the user's clone-speech service.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "local_providers/clone_speech.h"
#include "local_providers/workflows.h"
#include "runtime/ffmpeg_utils.h"
#include "tts/reference_clip.h"
#include "tts/temp_file.h"

namespace qvn::local_providers {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t MIN_FIXED_REFERENCE_BYTES = 1000;  // a usable reference is larger

// The last extension of a file name as pathlib sees it (a name's leading
// dot starts none, a trailing dot is none): ".wav", or "".
std::string name_suffix(const std::string& name) {
  // For example "cue.tar.gz" gives ".gz", while ".wav", "cue." and "cue" give "". The dot is part
  // of the result.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return "";
  return name.substr(dot);
}

// The path without its last extension.
std::string without_suffix(const std::string& path) {
  // The suffix is taken from the file name alone, so a dot in a folder is never mistaken for one:
  // "/out.d/cue" stays as it is and "/out.d/cue.wav" becomes "/out.d/cue".
  const std::string suffix = name_suffix(paths::basename(path));
  return path.substr(0, path.size() - suffix.size());
}

// A bare file name has no folder part; "." lets the result be passed on to calls that need a
// folder.
std::string folder_of(const std::string& path) {
  const std::string dir = paths::dirname(path);
  return dir.empty() ? std::string(".") : dir;
}

// A unique, not yet existing name in folder (the placeholder made to claim
// it is removed at once).
std::string unique_name(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  // Creating the file first proves the name was free. It is removed so that a later existence
  // check tells whether the next step really wrote something.
  const std::string path = files::make_unique_file(folder, prefix, suffix);
  ::unlink(path.c_str());
  return path;
}

// The size must be strictly above bytes. A missing file, a folder or a failed size query all give
// false instead of an exception.
bool regular_file_over(const std::string& path, std::uintmax_t bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > bytes;
}

}  // namespace

// "/out/cue.mp3" gives "cue_local_ref.wav", without the folder.
std::string local_reference_name(const std::string& output_path) {
  return paths::basename(without_suffix(output_path)) + "_local_ref.wav";
}

// Two outcomes must be kept apart: nullopt means that no usable range was given and nothing was
// touched, while a failed extraction throws. With unique_clip the caller owns the returned file
// and has to delete it; without it the fixed name beside the output is used, and an existing clip
// of that name may be replaced.
std::optional<std::string> extract_local_reference_audio(const std::optional<std::string>& input_path,
                                                         const std::string& output_path,
                                                         std::optional<double> start,
                                                         std::optional<double> duration, bool unique_clip) {
  if (!input_path || input_path->empty() || !start || !duration || *duration <= 0) return std::nullopt;
  std::string clip = without_suffix(output_path) + "_local_ref.wav";
  if (unique_clip) {
    // The created file stays in place to hold the name until the extraction writes over it.
    clip = files::make_unique_file(folder_of(output_path), paths::basename(without_suffix(output_path)) + "_local_ref.",
                                   ".wav");
  }
  if (!tts::extract_reference_audio(*input_path, json::Json(*start), json::Json(*duration), clip)) {
    // The claimed placeholder would otherwise be left behind, since the caller never learns its
    // name when this throws.
    if (unique_clip) {
      std::error_code ignored;
      fs::remove(clip, ignored);
    }
    throw LocalProviderError(LOCAL_INPUT_INVALID, "无法从原视频提取本地配音参考音频。");
  }
  return clip;
}

// Settles the reference audio first, then synthesizes either straight into the output or, when the
// formats differ, into a temporary file that ffmpeg converts. Failures leave as exceptions.
void run_local_single_tts(const LocalProviderConfig& config, const SingleTtsRequest& request) {
  LocalOpenAIProvider provider(config);
  // Removed on every way out (and by a fatal signal while they exist).
  std::optional<tts::TempFile> owned_clip;
  // Stays empty unless a conversion is needed. Being declared before the closer, the temporary
  // files are removed after the connections are closed.
  std::optional<tts::TempFile> provider_temp;
  std::optional<tts::TempFile> converted_temp;
  // Closes the provider on normal return and on exceptions. An exception escaping a destructor
  // would end the process, so errors from close() are swallowed.
  struct Closer {
    LocalOpenAIProvider& provider;
    ~Closer() {
      try {
        provider.close();
      } catch (...) {
      }
    }
  } closer{provider};

  // Checked before the folder is created or a clip is cut, so a wrong protocol leaves no trace on
  // disk.
  if (config.protocol() != "qvn_tts_v1") {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地 TTS 仅支持具备参考音频克隆能力的 QVN TTS v1 协议。");
  }
  const std::string& output_path = request.output_path;
  const std::string folder = folder_of(output_path);
  fs::create_directories(folder);

  std::string prompt_text = request.prompt_text;
  std::optional<std::string> reference;
  // A fixed reference takes precedence over the cue's own range. It belongs to the project and is
  // therefore never handed to owned_clip, which would delete it.
  if (request.fixed_reference_audio && !request.fixed_reference_audio->empty()) {
    if (!regular_file_over(*request.fixed_reference_audio, MIN_FIXED_REFERENCE_BYTES)) {
      throw LocalProviderError(LOCAL_INPUT_INVALID, "工程固定参考音频不存在或无效。");
    }
    reference = *request.fixed_reference_audio;
    // The prompt text belongs to the cue's clip and would not match the words spoken in the fixed
    // reference.
    prompt_text.clear();
  } else {
    // Each cue cuts its own clip file, so cues whose outputs differ only in
    // their extension never share (and delete) one; the service still sees
    // the clip under the output's "_local_ref.wav" name.
    reference = extract_local_reference_audio(request.input_path, output_path, request.start, request.duration, true);
    if (reference) {
      // From here on the clip is removed however the function ends.
      owned_clip.emplace(*reference);
      owned_clip->arm();
    }
  }
  if (!reference) throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地克隆配音缺少参考音频范围。");

  const std::string output_name = paths::basename(output_path);
  const std::string output_suffix = name_suffix(output_name);
  // ".WAV" becomes "wav". For an empty suffix find_first_not_of returns npos; the min brings it
  // down to the size, because substr throws on a start beyond the end.
  const std::string target_suffix = text::ascii_lower(output_suffix.substr(std::min(output_suffix.find_first_not_of('.'), output_suffix.size())));
  const std::string response_suffix =
      config.response_format().empty() ? std::string("wav") : text::ascii_lower(config.response_format());
  // "cue.mp3" with a "wav" reply is converted; "cue.WAV" is not, and neither is an output without
  // an extension, which receives the service's format as it comes.
  const bool convert = !target_suffix.empty() && target_suffix != response_suffix;
  const std::string stem = paths::basename(without_suffix(output_path));

  std::string provider_target = output_path;
  if (convert) {
    // Placed in the output's folder with the reply format as its extension, so ffmpeg can
    // recognize the input by name.
    provider_temp.emplace(unique_name(folder, stem + "_provider_", "." + response_suffix));
    provider_temp->arm();
    provider_target = provider_temp->path();
  }
  synthesize(provider, request.text, provider_target, request.language, prompt_text, *reference,
                      owned_clip ? local_reference_name(output_path) : std::string());
  if (!convert) return;

  converted_temp.emplace(unique_name(folder, stem + "_converted_", output_suffix.empty() ? ".wav" : output_suffix));
  converted_temp->arm();
  std::vector<std::string> argv = {runtime::get_ffmpeg_exe(), "-y"};
  // Raw PCM has no header, so sample format, rate and channel count must be stated. They apply to
  // the input and therefore have to stand before "-i".
  if (response_suffix == "pcm") argv.insert(argv.end(), {"-f", "s16le", "-ar", "24000", "-ac", "1"});
  argv.insert(argv.end(), {"-i", paths::media_arg(provider_target), paths::media_arg(converted_temp->path())});
  proc::Options options;
  options.output = proc::Output::Separate;
  const proc::Result r = proc::run(argv, options);
  std::error_code ec;
  // A zero exit status is not enough: the name was free beforehand, so a file there now shows that
  // ffmpeg produced one.
  if (!r.ok() || !fs::is_regular_file(converted_temp->path(), ec)) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地语音服务返回的音频无法转换为目标格式。");
  }
  // Source and target share a folder, so this is a plain replacement and the output never appears
  // half written.
  fs::rename(converted_temp->path(), output_path);
}

}  // namespace qvn::local_providers
