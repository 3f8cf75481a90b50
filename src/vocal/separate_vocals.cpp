/*
 * Splits an audio file into a vocal and an instrumental WAV and returns a JSON summary.
 * separate_vocals derives a key from the input's content, names both stems after it, and returns
 * at once when they already exist. Otherwise it obtains the verified model, takes a session from
 * the process-wide cache, converts the input to WAV if its extension calls for that, and streams
 * or resamples the mix into run_mdx_inference. The session cache and the provider probe are shared
 * without locks, so calls must not overlap.
 */
#include "vocal/separate_vocals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "runtime/ffmpeg_utils.h"
#include "runtime/transfer_progress.h"
#include "vocal/mdx_inference.h"
#include "vocal/model_store.h"
#include "vocal/onnx_session.h"
#include "vocal/separation_driver.h"
#include "vocal/stem_audio.h"

namespace qvn::vocal {

namespace fs = std::filesystem;
using json::Json;

namespace {

// How much of the input's start goes into the cache key: 1 MiB.
constexpr std::size_t kKeyBytes = 1048576;

// Formats libsndfile reads itself; anything else goes through FFmpeg.
constexpr std::array<std::string_view, 7> kDirectRead = {".wav", ".flac", ".ogg", ".aiff", ".aif", ".w64", ".rf64"};

// While no probe is set, session_for leaves it to OnnxVocalModel to ask the runtime for its
// providers.
ProviderProbe& provider_probe() {
  static ProviderProbe probe;
  return probe;
}

void log(std::string_view line) { console::print_line_flushed(line); }

// Names from outside go into log lines escaped, so none can end a line.
std::string shown(std::string_view name) { return text::escape_controls(name); }

void make_folder(const std::string& path) { paths::makedirs(path, 0777); }

// Python's os.path.getsize(p) > 0, false when p cannot be examined.
bool non_empty_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

bool has_non_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

double round2(double v) { return num::py_round(v, 2); }

void run_conversion(const std::string& source, const std::string& destination) {
  // The format is given with "-f wav", so the result does not depend on the destination's
  // extension; "-y" lets FFmpeg overwrite a file that is already there.
  const std::vector<std::string> argv = {runtime::get_ffmpeg_exe(), "-y", "-i", paths::media_arg(source),
                                         "-ar", "44100", "-ac", "2", "-f", "wav", paths::media_arg(destination)};
  proc::Options options;
  options.output = proc::Output::Discard;
  const proc::Result r = proc::run(argv, options);
  // Throwing here keeps convert_to_wav from reaching its commit with a failed result.
  if (r.status != 0) throw std::runtime_error(fmt::format("音频转换失败 (exit {})", r.status));
}

// The WAV copy of an input libsndfile cannot read, made once per content.
// The copy only appears under its name once FFmpeg has finished it.
void convert_to_wav(const std::string& input, const std::string& ext, const std::string& converted) {
  log("[VocalSep] 转换 " + shown(ext) + " → WAV ...");
  outfile::PendingOutput out(converted);
  // Both names must be plain ASCII for the direct route; one that is not sends input and output
  // alike through the scratch folder.
  if (!has_non_ascii(input) && !has_non_ascii(out.temp_path().string())) {
    run_conversion(input, out.temp_path().string());
  } else {
    // Such names go to FFmpeg as plain temporary copies; the folder goes
    // away on every path out, a fatal signal included.
    outfile::ScratchFolder scratch(files::system_temp_dir(), "vocal-convert");
    const fs::path source = scratch / ("source" + ext);
    const fs::path result = scratch / "converted.wav";
    files::copy_data(input, source.string());
    run_conversion(source.string(), result.string());
    std::error_code ec;
    // rename cannot cross file systems, and the system's temporary folder may lie on another one
    // than the output. In that case the bytes are copied instead.
    fs::rename(result, out.temp_path(), ec);
    if (ec) files::copy_data(result.string(), out.temp_path().string());
  }
  out.commit();
}

// The cached session for (model, use_gpu), made on first use.
OnnxVocalModel& session_for(const fs::path& model_path, bool use_gpu) {
  SessionCache& cache = session_cache();
  // use_gpu is part of the key, so one model can have a CPU session and a GPU session open side by
  // side.
  const std::pair<std::string, bool> key{model_path.string(), use_gpu};
  if (auto it = cache.find(key); it != cache.end()) {
    log("[VocalSep] 复用已缓存 session (EP: " + provider_list_text(it->second->providers()) + ")");
    return *it->second;
  }
  std::unique_ptr<OnnxVocalModel> session;
  // The probe is consulted only for the GPU; a CPU session needs no provider list.
  if (use_gpu && provider_probe()) {
    session = std::make_unique<OnnxVocalModel>(model_path, true, provider_probe()());
  } else {
    session = std::make_unique<OnnxVocalModel>(model_path, use_gpu);
  }
  // The entry is added only after the constructor has succeeded, so a failed attempt leaves
  // nothing behind and the next call tries again. The returned reference stays valid while the
  // entry remains in the cache.
  return *cache.emplace(key, std::move(session)).first->second;
}

Json result_object(const std::string& vocals, const std::string& instrumental, Json duration, std::string_view device,
                   double elapsed) {
  Json r = Json::object();
  r["vocals"] = vocals;
  r["instrumental"] = instrumental;
  r["duration_sec"] = std::move(duration);
  r["device"] = device;
  r["elapsed_sec"] = round2(elapsed);
  return r;
}

}  // namespace

void set_provider_probe(ProviderProbe probe) { provider_probe() = std::move(probe); }

std::string vocal_stem_name(const std::string& key) { return key + "_vocals.wav"; }
std::string instrumental_stem_name(const std::string& key) { return key + "_instrumental.wav"; }
std::string converted_copy_name(const std::string& key) { return key + "_pcm.wav"; }

// The MD5 of the file size in decimal followed by at most the first MiB of content: a file holding
// "hello" hashes "5hello". Bytes beyond the first MiB affect the key only through the size. The
// path plays no part, so a renamed copy finds the same stems.
std::string _get_cache_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw paths::OsError(errno, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw paths::OsError(errno, path);
  std::string data = std::to_string(st.st_size);
  const std::size_t prefix = data.size();
  data.resize(prefix + kKeyBytes);
  std::size_t got = 0;
  // Kept apart from errno, which close may overwrite before the error is thrown.
  int err = 0;
  struct stat opened {};
  // Opening a directory read-only succeeds, so it is turned down here, before the read loop.
  if (::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode)) err = EISDIR;
  // A read may deliver less than was asked for, so the loop goes on until the buffer is full, the
  // file ends (n is 0) or a real error occurs. An interrupted read is simply repeated.
  while (!err && got < kKeyBytes) {
    const ssize_t n = ::read(fd, data.data() + prefix + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err) throw paths::OsError(err, path);
  // Cuts off the unused part of the buffer; otherwise a short file would be hashed together with
  // zero bytes it does not contain.
  data.resize(prefix + got);
  return crypto::md5_hex(data);
}

// The steps run in order of cost: folders, key, cached stems, model, session, conversion,
// inference. Every failure leaves as an exception, so a returned object means that both stems are
// in place.
Json separate_vocals(const std::string& input_audio, const std::string& output_dir,
                     const std::optional<std::string>& model_name_arg, bool use_gpu) {
  Clock& clock = system_clock();
  const double started = clock.monotonic();
  ModelStore& store = model_store();
  const std::string model_name = model_name_arg.value_or(store.catalogue().default_model);

  make_folder(output_dir);
  make_folder(store.dir().string());

  const std::string key = _get_cache_key(input_audio);
  const std::string vocals_path = paths::join(output_dir, vocal_stem_name(key));
  const std::string instrumental_path = paths::join(output_dir, instrumental_stem_name(key));

  // Both stems have to be there and hold data; one alone leads to a full separation. A hit returns
  // before the catalogue is consulted, so it needs neither the model nor the network.
  if (non_empty_file(vocals_path) && non_empty_file(instrumental_path)) {
    log("[VocalSep] 命中缓存，跳过分离: " + key);
    // Stays 0 when the length of the cached stem cannot be read; the hit still counts.
    Json duration = 0;
    if (auto seconds = audio_seconds(vocals_path)) duration = round2(*seconds);
    return result_object(vocals_path, instrumental_path, std::move(duration), "CACHE", clock.monotonic() - started);
  }

  log("[VocalSep] 开始人声分离: " + shown(input_audio));
  log("[VocalSep] 模型: " + shown(model_name));
  // Looked up before ensure_model, so an unknown name fails with this message and without touching
  // the model file. The parameters are needed again for the inference.
  const ModelParams* params = store.catalogue().find(model_name);
  if (!params) throw std::runtime_error("不支持的模型: " + model_name);
  const fs::path model_path = store.ensure_model(model_name);

  OnnxVocalModel& session = session_for(model_path, use_gpu);
  // A reference into the cached session, which outlives this call.
  const std::vector<std::string>& active = session.providers();
  log("[VocalSep] 模型就绪，开始批量推理...");
  runtime::report("vocal_separation", use_gpu && !has_gpu_provider(active)
                                          ? "GPU 未启用，正在使用 CPU 分离人声，长视频耗时较长；可停止后调整设置"
                                          : "正在分离人声");

  std::string source = input_audio;
  const std::string ext = text::lower(paths::splitext(input_audio).second);
  // Decided by the lower-cased extension alone, so a file without one is converted too.
  if (std::find(kDirectRead.begin(), kDirectRead.end(), ext) == kDirectRead.end()) {
    source = paths::join(output_dir, converted_copy_name(key));
    // The copy's name contains the key, so one left by an earlier run has the same key as this
    // input and is used again.
    if (!non_empty_file(source)) convert_to_wav(input_audio, ext, source);
  }

  // A 44.1 kHz file is read twice, front to back: once for its length and
  // level, once for the chunks, with the stems written as they are done.
  // Another rate is resampled as a whole, in memory.
  std::size_t frames = 0;
  {
    // Held in an optional so that the file can be closed or opened anew within this block.
    std::optional<MixFile> file(std::in_place, source);
    const int rate = file->sample_rate();
    if (rate == STEM_RATE) {
      const MixScan scan = scan_mix(*file);
      frames = scan.frames;
      // scan_mix has read to the end, so the file is opened again to start the second pass at the
      // first frame.
      file.emplace(source);
      StemFiles stems(vocals_path, instrumental_path);
      run_mdx_inference(frames, scan.peak, *file, stems, session, *params);
      // Reached only when the inference has returned; an exception skips the commit.
      stems.commit();
    } else {
      // Closes this handle, since read_mixture opens the source itself.
      file.reset();
      Mixture mix = read_mixture(source);
      if (mix.frames() > 0) {
        const std::size_t resampled = resampled_frames(mix.frames(), mix.sample_rate);
        // Handled apart, so that resample_fourier is never asked for a result of no frames.
        if (resampled == 0) {
          mix.left.clear();
          mix.right.clear();
        } else {
          mix.left = resample_fourier(mix.left, resampled);
          if (!mix.right.empty()) mix.right = resample_fourier(mix.right, resampled);
        }
        log(fmt::format("[VocalSep] 重采样: {} → 44100", mix.sample_rate));
      }
      // A mono mix is the same channel twice.
      const std::vector<float>& right = mix.channels == 1 ? mix.left : mix.right;
      frames = mix.frames();
      MemoryMix memory(mix.left, right);
      StemFiles stems(vocals_path, instrumental_path);
      run_mdx_inference(frames, mix_peak(mix.left, right), memory, stems, session, *params);
      stems.commit();
    }
  }

  // Uses the frame count at the stem rate, after any resampling: 100000 frames / 44100 is 2.2676,
  // reported as 2.27.
  const double duration = round2(static_cast<double>(frames) / STEM_RATE);
  log("[VocalSep] 分离完成:");
  log("  人声: " + shown(vocals_path));
  log("  伴奏: " + shown(instrumental_path));
  log("  时长: " + num::repr(duration) + "s");
  // Judged by the providers that became active, so a GPU request that fell back is reported as
  // "CPU".
  const std::string device = separation_device(use_gpu, session.gpu_ready(), active);
  // Rounded here for the log line; the second rounding in result_object leaves the value as it is.
  const double elapsed = round2(clock.monotonic() - started);
  log("  耗时: " + num::repr(elapsed) + "s (" + device + ")");
  return result_object(vocals_path, instrumental_path, duration, device, elapsed);
}

}  // namespace qvn::vocal
