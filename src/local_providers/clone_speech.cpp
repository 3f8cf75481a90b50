/*
 * Sends text with a reference recording to the speech service and stores the returned audio.
 * synthesize checks its inputs, builds the multipart form, sends it and hands the answer to
 * audio_response, which turns a textual reply into an error. Only bytes that pass reach
 * atomic_write, so a failed request leaves the output path as it was.
 */
#include "local_providers/clone_speech.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/fatal_signal.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace qvn::local_providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UNREADABLE_REFERENCE_MESSAGE = "无法读取本地配音参考音频。";

void check_reference_readable(const std::string& path) {
  if (!files::openable_for_reading(path)) throw LocalProviderError(LOCAL_INPUT_INVALID, UNREADABLE_REFERENCE_MESSAGE);
}

http::Part field(std::string name, std::string value) {
  return http::Part{std::move(name), std::move(value), "", std::nullopt, std::nullopt};
}

// The answer's audio, refused when the service sent text or JSON instead.
std::string audio_response(LocalOpenAIProvider& provider, LocalResponse&& response) {
  // The content type is copied out first because the next call takes the response by move. That
  // call's own refusals, such as the one for an empty body, come before the text check.
  const std::string content_type = text::lower(response.header("Content-Type").value_or(""));
  std::string body = provider.http().audio(std::move(response));
  // json may stand anywhere, as in application/problem+json, but text/ must begin the type.
  if (content_type.find("json") != std::string::npos || content_type.rfind("text/", 0) == 0) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地语音服务返回了文本而不是音频。", RawBytes{std::move(body)},
                             provider.config().secrets());
  }
  return body;
}

}  // namespace

void atomic_write(const std::string& path, std::string_view content) {
  const std::string folder = paths::dirname(path);
  if (!folder.empty()) fs::create_directories(folder);
  // The temporary sits in the target's own folder because rename cannot cross file systems.
  const files::CreatedFile temp = files::create_unique_file(folder, paths::basename(path) + ".", ".tmp");
  fatal::Removal removal(temp.path, fatal::Kind::File);
  bool open = true;
  try {
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(temp.fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 would otherwise repeat for ever, so it is reported as EIO.
      if (n <= 0) throw paths::OsError(n < 0 ? errno : EIO, temp.path);
      done += static_cast<std::size_t>(n);
    }
    // Data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(temp.fd) != 0) throw paths::OsError(errno, temp.path);
    // Cleared before the close so that a failing close is not repeated in the handler, where the
    // number might already belong to another file.
    open = false;
    if (::close(temp.fd) != 0) throw paths::OsError(errno, temp.path);
    if (::rename(temp.path.c_str(), path.c_str()) != 0) throw paths::OsError(errno, temp.path, path);
  } catch (...) {
    if (open) ::close(temp.fd);
    ::unlink(temp.path.c_str());
    throw;
  }
}

void synthesize(LocalOpenAIProvider& provider, const std::string& text, const std::string& output_path,
                const std::string& language, const std::string& prompt_text,
                const std::optional<std::string>& reference_audio_path, const std::string& reference_name) {
  const LocalProviderConfig& config = provider.config();
  if (text::strip(text).empty()) throw LocalProviderError(LOCAL_INPUT_INVALID, "待配音文本不能为空。");
  if (config.protocol() != "qvn_tts_v1") {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地 TTS 仅支持具备参考音频克隆能力的 QVN TTS v1 协议。");
  }
  if (!reference_audio_path || reference_audio_path->empty()) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地克隆配音缺少参考音频。");
  }
  LocalRequest request;
  request.method = "POST";
  request.url = provider.http().endpoint("tts/generate");
  request.expect_audio = true;
  request.unreadable_file_message = UNREADABLE_REFERENCE_MESSAGE;
  request.form.push_back(field("protocol_version", "1"));
  request.form.push_back(field("model", config.model()));
  request.form.push_back(field("text", text));
  // Resolved before the reference is checked, so an unsupported language is reported even when the
  // file is missing too.
  request.form.push_back(field("language", config.resolve_language(language)));
  request.form.push_back(field("response_format", config.response_format().empty() ? "wav" : config.response_format()));
  request.form.push_back(field("prompt_text", prompt_text));
  check_reference_readable(*reference_audio_path);
  request.form.push_back(http::Part{"reference_audio", "", *reference_audio_path,
                                    reference_name.empty() ? paths::basename(*reference_audio_path) : reference_name,
                                    std::string("audio/wav")});
  const std::string audio = audio_response(provider, provider.http().request(request));
  atomic_write(output_path, audio);
}

}  // namespace qvn::local_providers
