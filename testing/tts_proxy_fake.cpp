/*
 * Plays three speech services and their configuration endpoint on one local HTTP server. For a
 * generate request the handler records the call, then answers with the front of that base's queue
 * or, when it is empty, with the base's default. mutex_ guards calls_, queues_ and defaults_,
 * because handlers run on server threads while the test scripts replies and reads calls. The
 * static builders only make Reply values; the delays and cuts they ask for are left to the server.
 */
#include "testing/tts_proxy_fake.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "testing/media.h"
#include "testing/temp_dir.h"

namespace qvn::testing {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Reply audio(std::string body) {
  Reply r;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "audio/mpeg"});
  return r;
}

std::vector<std::string> lame(const std::string& source, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source,
                                   "-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k"};
  // extra goes after the input and before the output name, where FFmpeg applies options to the
  // output. {out} stays a literal placeholder here.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-f", "mp3", "{out}"});
  return argv;
}

const std::string& tone_mp3() {
  static const std::string bytes =
      read_file(cached_media("tts-reply.mp3", lame("sine=frequency=330:sample_rate=24000:duration=0.5", {})));
  return bytes;
}

// 0.1 s: well under 1000 bytes, so it can be padded to any size of interest.
const std::string& short_mp3() {
  static const std::string bytes =
      read_file(cached_media("tts-reply-short.mp3", lame("sine=frequency=330:sample_rate=24000:duration=0.1", {})));
  return bytes;
}

// One millisecond of tone; its LAME header trims the decoder padding, so the
// WAV holds 24 samples.
const std::string& blip_mp3() {
  // Version 0 makes FFmpeg write no ID3v2 tag, so the tag that mp3_of_almost_no_audio puts in
  // front is the only one.
  static const std::string bytes = read_file(cached_media(
      "tts-reply-blip.mp3", lame("sine=frequency=330:sample_rate=24000:duration=0.001", {"-id3v2_version", "0"})));
  return bytes;
}

}  // namespace

TtsProxyFake::TtsProxyFake() {
  for (std::string_view base : {INDEXTTS2, ELEVENLABS, VCLONE}) {
    std::string key(base);
    defaults_.emplace(key, mp3());
    server_.on("POST", key + "/generate", [this, key](const RecordedRequest& request) {
      // Taken before the lock, so waiting for another handler does not shift the arrival time.
      const double arrived = steady_seconds();
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{key, request, arrived});
      auto& queue = queues_[key];
      if (queue.empty()) return defaults_.at(key);
      Reply reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    });
  }
}

std::string TtsProxyFake::base_url(std::string_view base) const { return server_.url(base); }

json::Json TtsProxyFake::config_keys() const {
  return json::Json{{"INDEXTTS2_BASE_URL", base_url(INDEXTTS2)},
                    {"ELEVENLABS_BASE_URL", base_url(ELEVENLABS)},
                    {"VCLONE_BASE_URL", base_url(VCLONE)}};
}

std::map<std::string, std::string> TtsProxyFake::environment() const {
  std::map<std::string, std::string> env;
  // A named copy, because items() refers to its object and a temporary would be gone before the
  // loop ran.
  const json::Json keys = config_keys();
  for (const auto& [key, value] : keys.items()) env[key] = value.get<std::string>();
  return env;
}

std::unique_ptr<runtime::CloudManager> TtsProxyFake::cloud(std::optional<std::string> token,
                                                           std::optional<json::Json> keys) {
  server_.set_default("GET", "/auth/config/keys",
                      Reply::json(json::Json{{"success", true}, {"keys", keys ? *keys : config_keys()}}));
  auto cloud = std::make_unique<runtime::CloudManager>(server_.url(""));
  // The sync runs under a token of its own, so the caller's token, or the lack of one, plays no
  // part in it; that token is replaced straight after.
  cloud->set_token("config-sync");
  if (!cloud->sync_config()) throw std::runtime_error("tts proxy fake: configuration sync failed");
  cloud->set_token(token.value_or(""));
  return cloud;
}

void TtsProxyFake::enqueue(std::string_view base, Reply reply) {
  std::lock_guard lock(mutex_);
  // The key must equal one of the three base constants; under another key the reply is stored but
  // no handler takes it.
  queues_[std::string(base)].push_back(std::move(reply));
}

void TtsProxyFake::set_default(std::string_view base, Reply reply) {
  std::lock_guard lock(mutex_);
  defaults_[std::string(base)] = std::move(reply);
}

std::vector<std::string> TtsProxyFake::Call::keys() const {
  std::vector<std::string> out;
  const json::Json parsed = body();
  for (const auto& [key, value] : parsed.items()) out.push_back(key);
  return out;
}

std::vector<TtsProxyFake::Call> TtsProxyFake::calls(std::string_view base) const {
  std::lock_guard lock(mutex_);
  if (base.empty()) return calls_;
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.base == base) out.push_back(c);
  }
  return out;
}

// Polls the total over the three bases since construction, not since this call. calls() releases
// the lock before the sleep, so handlers can go on recording. The count is tested before the
// deadline, so n already reached gives true even with a timeout of 0.
bool TtsProxyFake::wait_for_calls(std::size_t n, double timeout_seconds) const {
  const double until = steady_seconds() + timeout_seconds;
  while (calls().size() < n) {
    if (steady_seconds() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Reply TtsProxyFake::mp3() { return audio(tone_mp3()); }

Reply TtsProxyFake::mp3_of_size(std::size_t size) {
  const std::string& mp3 = short_mp3();
  if (size < mp3.size()) throw std::invalid_argument("tts proxy fake: the short MP3 is larger than that");
  return audio(mp3 + std::string(size - mp3.size(), '\0'));
}

Reply TtsProxyFake::mp3_of_almost_no_audio() {
  // An ID3v2.3 tag of padding in front: decoders skip it, FFmpeg copies none of it.
  const std::string& mp3 = blip_mp3();
  // The tag header takes 10 bytes. For a blip of 300 bytes the padding is 1500 - 10 - 300 = 1190;
  // the blip must not exceed 1490 bytes, or the unsigned result wraps.
  const std::size_t padding = 1500 - 10 - mp3.size();
  std::string tag = "ID3\x03";
  // Appended singly, because a zero byte inside the literal would end the string.
  tag += '\0';
  tag += '\0';
  // The tag size is stored as four 7-bit groups, highest first: 1190 = 9 * 128 + 38 gives 0, 0, 9,
  // 38.
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((padding >> shift) & 0x7f);
  return audio(tag + std::string(padding, '\0') + mp3);
}

Reply TtsProxyFake::garbage(std::size_t size) { return audio(std::string(size, 'x')); }

Reply TtsProxyFake::slow_drip(std::size_t bytes, double interval) {
  Reply r = mp3();
  r.drip_bytes = bytes;
  r.drip_interval = interval;
  return r;
}

Reply TtsProxyFake::cut_off(std::size_t bytes) {
  Reply r = mp3();
  r.cut_after = bytes;
  return r;
}

Reply TtsProxyFake::failure(int status, std::string body) { return Reply::text(std::move(body), status); }

Reply TtsProxyFake::quota(std::optional<json::Json> error, std::optional<json::Json> minutes) {
  json::Json body = {{"code", "QUOTA_EXCEEDED"}};
  if (error) body["error"] = *error;
  if (minutes) body["estimatedRemainingMinutes"] = *minutes;
  return Reply::json(body, 402);
}

Reply TtsProxyFake::payment_required() {
  // Same status as quota(), so a client has to read code to tell them apart.
  return Reply::json(json::Json{{"code", "PAYMENT_REQUIRED"}, {"error", "billing account on hold"}}, 402);
}

Reply TtsProxyFake::too_short(int status, bool chinese) {
  json::Json body = {{"code", "VCLONE_REFERENCE_TOO_SHORT"},
                     {"detail", chinese ? "参考音频有效人声不足，请更换参考" : "Reference Audio Duration is too short"}};
  return Reply::json(body, status);
}

std::string TtsProxyFake::closed_port_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("tts proxy fake: no socket");
  // Port 0 from the zeroed address asks the system for a free port; getsockname reads back which
  // one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("tts proxy fake: no free port");
  }
  ::close(fd);  // bound, never listening, now released: connections are refused
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace qvn::testing
