/*
 * Prepares calls to the speech proxies and handles what comes back. Three endpoint functions share
 * one lookup that turns cloud configuration into a base address and headers; other helpers build
 * the request URL and usage payload, word a quota refusal, and convert MP3 audio to WAV.
 */
#include "tts/proxy.h"

#include <filesystem>

#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/usage_metadata.h"
#include "base/json.h"
#include "tts/errors.h"
#include "tts/module.h"

namespace qvn::tts {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A configured value as text; none when missing or empty.
std::optional<std::string> config_text(const runtime::CloudManager& cloud, std::string_view key) {
  Json value = cloud.get_config(key);
  if (json::is_falsy(value)) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : json::py_str(value);
}

std::string rstrip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<ProxyEndpoint> endpoint(const runtime::CloudManager& cloud, std::string_view key,
                                      std::string_view fallback_segment) {
  std::optional<std::string> base = config_text(cloud, key);
  // A service's own key wins. Without one, its address is derived from the INDEXTTS2 one:
  // "host/indextts2/" with the segment "/vc" becomes "host/vc". An address with another ending
  // gives no endpoint. The INDEXTTS2 lookup passes an empty segment and so skips this step.
  if (!base && !fallback_segment.empty()) {
    if (std::optional<std::string> index = config_text(cloud, "INDEXTTS2_BASE_URL")) {
      std::string trimmed = rstrip_slashes(*index);
      constexpr std::string_view kIndexSegment = "/indextts2";
      if (trimmed.ends_with(kIndexSegment)) {
        base = trimmed.substr(0, trimmed.size() - kIndexSegment.size()) + std::string(fallback_segment);
      }
    }
  }
  if (!base) return std::nullopt;
  ProxyEndpoint out{*base, {}};
  const std::optional<std::string>& token = cloud.get_token();
  // Without a token the endpoint is still returned, only with no Authorization header.
  if (token && !token->empty()) out.headers.push_back({"Authorization", "Bearer " + *token});
  return out;
}

}  // namespace

std::optional<ProxyEndpoint> indextts2_endpoint(const runtime::CloudManager& cloud) {
  return endpoint(cloud, "INDEXTTS2_BASE_URL", "");
}
std::optional<ProxyEndpoint> elevenlabs_endpoint(const runtime::CloudManager& cloud) {
  return endpoint(cloud, "ELEVENLABS_BASE_URL", "/elevenlabs");
}
std::optional<ProxyEndpoint> vclone_endpoint(const runtime::CloudManager& cloud) {
  return endpoint(cloud, "VCLONE_BASE_URL", "/vc");
}

// Trailing slashes go first, so "host/vc/" and "host/vc" both give "host/vc/generate".
std::string generate_url(std::string_view base_url) { return rstrip_slashes(base_url) + "/generate"; }

Json usage_request_payload(const Json& extra, std::string_view stage) {
  return usage::build(extra, stage, /*with_segment_id=*/true);
}

std::string parse_quota_message(std::string_view detail) {
  std::string message(DEFAULT_QUOTA_MESSAGE);
  Json data;
  try {
    json::ReadOptions options;
    options.exact_big_integers = true;  // minutes beyond 64 bits keep their digits
    data = json::parse(detail, options);
  } catch (const std::exception&) {
    // A detail that is not JSON still yields a usable message, the default one.
    return message;
  }
  if (!data.is_object()) return message;
  if (auto it = data.find("error"); it != data.end() && !json::is_falsy(*it)) message = json::py_str(*it);
  // Only a missing or null value is skipped, so 0 remaining minutes is still shown, while a falsy
  // error text above leaves the default in place.
  if (auto it = data.find("estimatedRemainingMinutes"); it != data.end() && !it->is_null()) {
    message += "（剩余约 " + json::py_str(*it) + " 分钟）";
  }
  return message;
}

std::string temporary_path(std::string_view output_path, std::string_view suffix) {
  return paths::splitext(output_path).first + std::string(suffix);
}

bool convert_mp3_to_wav(const std::string& src_path, const std::string& dst_path) {
  proc::Options options;
  options.output = proc::Output::Discard;
  outfile::PendingOutput out(dst_path);
  const std::string temp = out.temp_path().string();
  // -y makes FFmpeg overwrite an existing temporary file without asking. The output is 16-bit mono
  // PCM at 24000 Hz.
  proc::run_checked({ffmpeg_exe(), "-y", "-i", paths::media_arg(src_path), "-acodec", "pcm_s16le", "-ar", "24000",
                     "-ac", "1", paths::media_arg(temp)},
                    options);
  std::error_code ec;
  // At 48000 bytes per second, 1000 bytes is about 0.02 s of sound, so such a file counts as
  // failed. On error file_size returns the largest value, which passes the size test; the final
  // check of ec catches that.
  const bool complete = fs::is_regular_file(temp, ec) && fs::file_size(temp, ec) > 1000 && !ec;
  if (complete) out.commit();
  return complete;
}

}  // namespace qvn::tts
