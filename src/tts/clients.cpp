/*
 * Sends a cue to a provider's proxy and turns the MP3 reply into the cue's WAV. The public
 * functions differ only in the constant Client they pass to run_client, which checks the clip and
 * the proxy, builds the body once and posts it in a loop. A reply with another status than 200
 * comes back from post as a value, and the loop decides whether to raise, retry or give up.
 * Transport and file errors are exceptions, which run_client prints and turns into false. The
 * audio goes through a temporary file beside the output, and a guard object removes it.
 */
#include "tts/clients.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/console.h"
#include "base/files.h"
#include "base/http.h"
#include "base/paths.h"
#include "base/json.h"
#include "base/text.h"
#include "tts/errors.h"
#include "tts/proxy.h"
#include "tts/routing.h"
#include "tts/temp_file.h"

namespace qvn::tts {

namespace fs = std::filesystem;
using json::Json;

namespace {

// What sets one provider apart. The kind decides which body members are sent and whether refusals
// are retried. The views do not own their text, so they must point at storage that outlives the
// client, such as literals.
struct Client {
  std::string_view name;  // in every message
  std::string_view missing_reference;
  std::optional<ProxyEndpoint> (*endpoint)(const runtime::CloudManager&);
  double timeout_seconds;
  std::string_view temp_suffix;
  TtsProvider kind;
};

// A failure reply's detail: its first 500 characters. 500 code points never
// take more than 2000 bytes, so only that much of the body is kept.
constexpr std::size_t kDetailChars = 500;
constexpr std::size_t kDetailBytes = 4 * kDetailChars;

// Takes the error number as an argument so the caller can read errno directly after the failed
// operation, before another call changes it.
std::string os_error(int err, const std::string& path) {
  return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path);
}

struct ProxyReply {
  long status = 0;
  std::string detail;  // for any status but 200
};

// One POST. A 200 body is streamed to temp_path (truncating it); any other
// body is read for its detail.
ProxyReply post(const std::string& url, const http::Headers& headers, const std::string& body, double timeout,
                TempFile& temp) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  request.timeouts = http::Timeouts{timeout, timeout};
  request.follow_redirects = true;

  ProxyReply reply;
  std::ofstream file;
  std::string kept;
  // Runs before the body arrives, as the sink chooses its branch by the status stored here. The
  // file is opened for a 200 only, so an error body never lands in the audio file. The guard is
  // armed before the open, so a failure during writing still leads to removal.
  request.on_head = [&](const http::Response& head) {
    reply.status = head.status;
    if (head.status != 200) return;
    temp.arm();
    file.open(temp.path(), std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error(os_error(errno, temp.path()));
  };
  request.sink = [&](std::string_view chunk) {
    if (reply.status == 200) {
      file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!file) throw std::runtime_error(os_error(errno, temp.path()));
    } else if (kept.size() < kDetailBytes) {
      kept.append(chunk.substr(0, kDetailBytes - kept.size()));
    }
    return true;
  };
  http::Session session;
  session.send(request);
  if (file.is_open()) {
    // Closing writes out what is still buffered, so a full disk may show only here. Without the
    // check a truncated file would pass as complete.
    file.close();
    if (!file) throw std::runtime_error(os_error(errno, temp.path()));
  }
  // Decoding comes before the cut because the limit counts characters. If the byte limit split a
  // character, that character lies past the 500th and is cut away.
  if (reply.status != 200) reply.detail = text::cut(text::decode_lossy(kept), kDetailChars);
  return reply;
}

bool is_transient(long status) {
  static constexpr long kTransient[] = {408, 429, 500, 502, 503, 504, 530};
  return std::find(std::begin(kTransient), std::end(kTransient), status) != std::end(kTransient);
}

// The order of the assignments is the order of the members in the request, which the
// BodyMembersInOrder test compares. Moving a block changes what is sent.
Json request_body(const Client& client, const SynthesisCall& call, const std::string& reference_b64) {
  Json body = Json::object();
  body["target_text"] = call.text;
  body["language"] = call.language;
  body["target_lang"] = call.language;
  body["ref_audio_wav_base64"] = reference_b64;
  body["ref_audio_wav_format"] = "wav";
  if (client.kind == TtsProvider::IndexTTS2) {
    body["max_generate_length"] = 2000;
    // Kept as doubles so the text reads 1.0 and 2.0; integers would drop the ".0" that the test
    // looks for.
    body["temperature"] = 1.0;
    body["cfg_value"] = 2.0;
  }
  const Json usage = usage_request_payload(call.extra);
  for (const auto& [key, value] : usage.items()) body[key] = value;
  // The voice clone leaves here, so prompt_text and model_id are not sent for it. Its cache key is
  // sent as text: 42 becomes "42", while 0 or "" sends no key.
  if (client.kind == TtsProvider::VClone) {
    if (!json::is_falsy(call.voice_cache_key)) body["voice_cache_key"] = json::py_str(call.voice_cache_key);
    return body;
  }
  // The same clip is sent a second time under the prompt names, and only together with a
  // transcript.
  if (call.prompt_text && !call.prompt_text->empty()) {
    body["prompt_wav_base64"] = reference_b64;
    body["prompt_wav_format"] = "wav";
    body["prompt_text"] = *call.prompt_text;
  }
  if (client.kind == TtsProvider::ElevenLabs && call.model_id && !call.model_id->empty()) {
    body["model_id"] = *call.model_id;
  }
  return body;
}

void print_flushed(const std::string& line) {
  console::print_line(line);
  console::flush();
}

bool run_client(const Client& client, const SynthesisCall& call, const ClientSeams& seams) {
  std::error_code ec;
  // The error_code overload makes a failed lookup count as a missing clip instead of throwing. A
  // folder passes this check and fails when it is read below.
  if (!call.prompt_audio_path || call.prompt_audio_path->empty() || !fs::exists(*call.prompt_audio_path, ec)) {
    console::print_line(client.missing_reference);
    return false;
  }
  const runtime::CloudManager& cloud = seams.cloud ? *seams.cloud : runtime::cloud_manager();
  std::optional<ProxyEndpoint> endpoint = client.endpoint(cloud);
  if (!endpoint) {
    console::print_line(fmt::format("❌ {} proxy URL not configured (login required).", client.name));
    return false;
  }
  // Comes after the clip and proxy checks, so a call refused by them leaves no new folder behind.
  fs::create_directories(paths::dirname(paths::abspath(call.output_path)));

  // Removed on every way out, also when the stream or the conversion fails.
  TempFile temp(temporary_path(call.output_path, client.temp_suffix));
  try {
    const std::string reference_b64 = crypto::base64_encode(files::read_all(*call.prompt_audio_path));
    const Json body = request_body(client, call, reference_b64);
    // Built once before the loop, so a retry sends the same bytes without reading or encoding the
    // clip again.
    const std::string body_text = http::json_body(body);
    const std::string url = generate_url(endpoint->base_url);
    const double timeout = seams.timeout_seconds.value_or(client.timeout_seconds);
    const bool retries = client.kind == TtsProvider::VClone;

    for (int attempt = 1;; ++attempt) {
      ProxyReply reply = post(url, endpoint->headers, body_text, timeout, temp);
      if (reply.status == 200) break;
      const std::string& detail = reply.detail;
      // Both the status and the marker are required. A 402 without the marker is treated as an
      // ordinary failure.
      if (reply.status == 402 && detail.find(QUOTA_EXCEEDED_CODE) != std::string::npos) {
        std::string message = parse_quota_message(detail);
        print_flushed("[QUOTA_EXCEEDED] " + message);
        throw QuotaExceededError(message);
      }
      // Has to precede the transient check: this refusal can arrive with a 500 or 503, which would
      // otherwise be retried with the same clip.
      if (retries && is_reference_too_short_error(detail)) {
        // The same reference can never pass: no retry.
        print_flushed("[VClone] reference rejected as too short by upstream: " + detail);
        throw ReferenceRejectedTooShortError(detail);
      }
      if (retries && is_transient(reply.status) && attempt < VCLONE_ATTEMPTS) {
        print_flushed(fmt::format("❌ {} generate failed ({}), retrying {}/{}: {}", client.name, reply.status,
                                  attempt, VCLONE_ATTEMPTS, detail));
        Clock& clock = seams.clock ? *seams.clock : system_clock();
        // Gives 1.2 s after the first failure and 2.4 s after the second. The cap of 4 s would
        // first apply after a fourth, where 1.2 * 4 is 4.8.
        clock.sleep(std::min(4.0, 1.2 * attempt));
        continue;
      }
      console::print_line(fmt::format("❌ {} generate failed ({}): {}", client.name, reply.status, detail));
      return false;
    }

    // A file of 1000 bytes is refused and one of 1001 passes. The error code is tested last
    // because file_size returns the largest value on failure, which the size comparison alone
    // would let through.
    if (!fs::is_regular_file(temp.path(), ec) || fs::file_size(temp.path(), ec) <= 1000 || ec) {
      console::print_line(fmt::format("❌ {} returned empty audio stream.", client.name));
      return false;
    }
    if (!convert_mp3_to_wav(temp.path(), call.output_path)) {
      console::print_line(fmt::format("❌ {} MP3→WAV conversion failed.", client.name));
      return false;
    }
    return true;
  } catch (const QuotaExceededError&) {
    // This and the refusal below must get past the general handler, which would reduce them to a
    // printed line and false.
    throw;
  } catch (const ReferenceRejectedTooShortError&) {
    throw;
  } catch (const std::exception& e) {
    console::print_line(fmt::format("❌ {} Exception: {}", client.name, e.what()));
    return false;
  }
}

}  // namespace

bool run_indextts2_tts(const SynthesisCall& call, const ClientSeams& seams) {
  // The suffix replaces the output's extension: dub_3.wav is received as dub_3_indextts2_tmp.mp3.
  // As each provider has its own suffix, two of them working on one output path do not share a
  // temporary file.
  static const Client client{"IndexTTS2", "❌ IndexTTS2 requires a reference audio clip.", &indextts2_endpoint,
                             INDEXTTS2_TIMEOUT_SECONDS, "_indextts2_tmp.mp3", TtsProvider::IndexTTS2};
  return run_client(client, call, seams);
}

bool run_elevenlabs_tts(const SynthesisCall& call, const ClientSeams& seams) {
  static const Client client{"ElevenLabs", "❌ ElevenLabs requires a per-segment reference audio clip.",
                             &elevenlabs_endpoint, ELEVENLABS_TIMEOUT_SECONDS, "_elevenlabs_tmp.mp3",
                             TtsProvider::ElevenLabs};
  return run_client(client, call, seams);
}

bool run_vclone_tts(const SynthesisCall& call, const ClientSeams& seams) {
  // The VClone kind is what switches on the retries and the too-short refusal in run_client.
  static const Client client{"VClone", "❌ VClone requires a reference audio clip.", &vclone_endpoint,
                             VCLONE_TIMEOUT_SECONDS, "_vclone_tmp.mp3", TtsProvider::VClone};
  return run_client(client, call, seams);
}

}  // namespace qvn::tts
