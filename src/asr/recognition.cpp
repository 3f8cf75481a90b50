/*
 * Runs one recognition from input path to cue list. A video is first reduced to an audio file in
 * the cache folder, the voice is then split from the music if asked, and the resulting track goes
 * through prepare_asr_audio to either Tavro or Deepgram. A failed separation falls back to the
 * unseparated audio, while errors from the other steps reach the caller. The cues come back bare,
 * or wrapped with the track paths when an instrumental track exists.
 */
#include "asr/recognition.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "asr/deepgram_client.h"
#include "asr/language_map.h"
#include "asr/private_asr_upload.h"
#include "asr/recognition_audio.h"
#include "asr/tavro_client.h"
#include "base/console.h"
#include "base/paths.h"
#include "base/text.h"
#include "runtime/ffmpeg_utils.h"
#include "runtime/runtime_paths.h"
#include "vocal/separate_vocals.h"

namespace qvn::asr {

namespace fs = std::filesystem;

namespace {

void log(const std::string& line) {
  console::print_line(line);
  console::flush();
}

const std::string& module_ffmpeg() {
  // A function-local static is set up on first use, so the lookup runs only when a caller gives no
  // FFmpeg path of its own.
  static const std::string exe = runtime::get_ffmpeg_exe();
  return exe;
}

bool is_video(const std::string& path) {
  const std::string ext = paths::lower_extension(path);
  for (const char* video : {".mp4", ".mkv", ".avi", ".mov", ".flv"}) {
    if (ext == video) return true;
  }
  return false;
}

const json::Json* kwarg(const json::Json& kwargs, const char* key) {
  // The result points into kwargs and is valid only as long as that object. A key that is present
  // with a null value gives a non-null pointer, so callers can tell it from a missing key.
  if (!kwargs.is_object()) return nullptr;
  auto it = kwargs.find(key);
  return it == kwargs.end() ? nullptr : &*it;
}

bool kwarg_truth(const json::Json& kwargs, const char* key, bool absent) {
  const json::Json* v = kwarg(kwargs, key);
  // The absent value applies only to a missing key. An explicit null counts as falsy, so
  // vocal_sep_gpu set to null turns the GPU off although its default is true.
  return v ? !json::is_falsy(*v) : absent;
}

// A path-like value as text; nullopt for none.
std::optional<std::string> text_of(const json::Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return value->is_string() ? value->get<std::string>() : json::py_str(*value);
}

// The check made after a failed separation: the unseparated audio must be
// there and of a usable size.
void require_usable_audio(const std::string& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  const std::uintmax_t size = exists ? fs::file_size(path, ec) : 0;
  // ec has to be tested as well as the size: on error file_size returns the largest uintmax_t,
  // which would pass the minimum. 10239 bytes are refused, 10240 accepted.
  if (!exists || ec || size < MIN_AUDIO_SIZE) {
    const std::string size_text = exists && !ec ? std::to_string(size) : "文件不存在";
    throw std::runtime_error("音频文件无效或已损坏（路径: " + path + "，大小: " + size_text +
                             " 字节）。 请重新选择视频文件后重试。");
  }
}

}  // namespace

std::string choose_engine(std::string_view engine, std::string_view language) {
  const bool chinese = text::lower(language).find("chinese") != std::string::npos;
  return chinese && engine != "deepgram" ? "tavro" : "deepgram";
}

json::Json run_asr(const std::string& audio_path, const AsrOptions& options, const AsrSeams& seams) {
  // Checked before the conversion below, since the language may be a non-text value, on which get
  // would throw the JSON library's own type error.
  require_language_code(options.language);
  const std::string language = options.language.get<std::string>();
  const json::Json& kwargs = options.kwargs;
  const bool vocal_separation = kwarg_truth(kwargs, "vocal_separation", false);
  const bool vocal_sep_gpu = kwarg_truth(kwargs, "vocal_sep_gpu", true);
  const json::Json usage = usage_request_payload(kwargs.is_object() ? kwargs : json::Json::object(), "asr");
  const std::string& ffmpeg = seams.ffmpeg_exe.empty() ? module_ffmpeg() : seams.ffmpeg_exe;

  const std::string cache_dir = options.output_dir && !options.output_dir->empty()
                                    ? (fs::path(*options.output_dir) / ".cache").string()
                                    : runtime::runtime_directory(".cache").string();
  // extract_recognition_audio puts its lock and output in this folder without creating it, so it
  // must exist by then.
  fs::create_directories(cache_dir);

  std::string current = is_video(audio_path) ? extract_recognition_audio(audio_path, cache_dir, ffmpeg) : audio_path;
  // Kept so that a failed separation can go back to it. For a video this is the extracted audio,
  // not the video itself.
  const std::string original = current;
  std::optional<std::string> background;

  if (vocal_separation) {
    try {
      const json::Json separated = seams.separate ? seams.separate(current, cache_dir, vocal_sep_gpu)
                                                  : vocal::separate_vocals(current, cache_dir, std::nullopt,
                                                                           vocal_sep_gpu);
      const json::Json* vocals = kwarg(separated, "vocals");
      // Thrown inside the try block, so a reply without a vocals path takes the same fallback as a
      // separation that failed.
      if (!vocals || !vocals->is_string()) throw std::runtime_error("the separation gave no vocals track");
      current = vocals->get<std::string>();
      background = text_of(kwarg(separated, "instrumental"));
      log("🎵 人声分离完成，使用纯人声进行转录");
    } catch (const std::exception& e) {
      log(std::string("⚠️ 人声分离失败，使用原始音频继续: ") + e.what());
      // The failure may have come after current was changed, so both variables are put back before
      // going on.
      current = original;
      background.reset();
      // An exception from here leaves run_asr, so unusable audio ends the run before any engine is
      // called.
      require_usable_audio(original);
    }
  }

  const std::string engine = choose_engine(options.engine, language);
  log("🤖 Dispatching ASR to engine: " + engine + " (language: " + language + ")");
  // Only a WAV is converted here. Audio extracted from a video is already .m4a and comes back
  // unchanged.
  const std::string recognition_audio = prepare_asr_audio(current, cache_dir, ffmpeg);

  json::Json cues;
  if (engine == "tavro") {
    TavroRequest request;
    request.diarize = options.diarize;
    request.output_dir = options.output_dir;
    request.token = text_of(kwarg(kwargs, "token"));
    request.usage_context = usage;
    cues = run_tavro_asr(recognition_audio, request, seams.engine);
  } else {
    DeepgramRequest request;
    request.language = language;
    request.smart_format = options.smart_format;
    request.utterances = options.utterances;
    request.paragraphs = options.paragraphs;
    request.diarize = options.diarize;
    request.keywords = options.keywords;
    request.usage_context = usage;
    cues = run_deepgram_asr(recognition_audio, request, seams.engine);
  }

  // Without an instrumental path the caller gets the bare cue list, even if the cues were made
  // from separated vocals.
  if (vocal_separation && background && !background->empty() && cues.is_array()) {
    json::Json wrapped = json::Json::object();
    wrapped["segments"] = std::move(cues);
    wrapped["bgm_path"] = *background;
    // The wrapper names current, the vocals track as separated, and not the compact copy that was
    // sent to the engine.
    wrapped["vocals_path"] = current;
    wrapped["original_audio_path"] = original;
    return wrapped;
  }
  return cues;
}

}  // namespace qvn::asr
