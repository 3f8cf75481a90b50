/*
 * Turns a JSON envelope, read from a descriptor or a stream, into a checked LocalProviderConfig.
 * Both readers stop just past the size bound and pass the bytes to ConfigBuilder::build, which
 * checks encoding, size, JSON, version, stage and protocol in turn, then the provider's fields.
 * Refusals of content are LocalProviderError; read and encoding faults, excessive nesting and some
 * out-of-range numbers surface as other exceptions. The config is filled after those checks, with
 * the URL and timeout evaluated last. resolve_language and secrets then serve the code that uses
 * it.
 */
#include "local_providers/config.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/console.h"
#include "base/numbers.h"
#include "base/text.h"
#include "local_providers/envelope_json.h"
#include "local_providers/text_rules.h"

namespace qvn::local_providers {

namespace {

using json::Json;

constexpr std::string_view kTooLarge = "本地服务配置过大，已拒绝读取。";
constexpr std::string_view kNotJson = "无法读取本地服务配置。";
constexpr std::string_view kVersion = "不支持的本地服务配置版本。";
constexpr std::string_view kStage = "本地服务配置与当前处理阶段不匹配。";
constexpr std::string_view kNoProvider = "本地服务配置缺少 provider。";
constexpr std::string_view kProtocol = "当前版本不支持所选本地服务协议。";
constexpr std::string_view kOpenAiOnly = "当前阶段只支持 OpenAI-compatible 协议。";
constexpr std::string_view kCloneOnly = "本地 TTS 仅支持具备参考音频克隆能力的 QVN TTS v1 协议。";
constexpr std::string_view kNoVoice = "克隆配音不接受固定音色 voice 配置。";
constexpr std::string_view kNoModel = "请配置本地模型名称。";
constexpr std::string_view kEndpointPath = "自定义接口路径格式无效。";
constexpr std::string_view kApiKey = "本地服务 API Key 格式无效。";
constexpr std::string_view kResponseFormat = "本地服务响应格式无效。";
constexpr std::string_view kCapabilitySecret = "本地服务语言能力包含已配置凭据，已拒绝读取。";

constexpr std::size_t kMaxModelChars = 256;
constexpr std::size_t kMaxEndpointPathChars = 512;
constexpr std::size_t kMaxApiKeyChars = 8192;
constexpr std::size_t kMaxResponseFormatChars = 32;
constexpr int kMinConcurrency = 1;
constexpr int kMaxConcurrency = 8;
constexpr double kDefaultTimeout = 600.0;
constexpr double kMinTimeout = 1.0;
constexpr double kMaxTimeout = 3600.0;

[[noreturn]] void refuse(std::string_view message, std::string_view code = LOCAL_CAPABILITY_MISMATCH) {
  throw LocalProviderError(code, message);
}

const Json& member(const Json& object, const char* key) {
  // A static null lets an absent key yield a reference too. Otherwise the reference points into
  // object, which must outlive it.
  static const Json null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A text member: absent and every empty or zero value take the default.
std::string member_text(const Json& object, const char* key, std::string_view fallback = {}) {
  const Json& value = member(object, key);
  if (is_falsy(value)) return std::string(fallback);
  return value_text(value);
}

std::string read_all_bounded(int fd) {
  // One byte over the limit is enough to tell an oversized input from one that fits exactly,
  // without reading the rest.
  std::string buffer(MAX_STDIN_BYTES + 1, '\0');
  std::size_t got = 0;
  while (got < buffer.size()) {
    // The shell may hand over a non-blocking pipe: wait for the envelope.
    const std::size_t n =
        console::read_some(fd, buffer.data() + got, buffer.size() - got, "cannot read the provider envelope");
    if (n == 0) break;
    got += n;
  }
  buffer.resize(got);
  return buffer;
}

std::string read_all_bounded(std::istream& stream) {
  std::string buffer(MAX_STDIN_BYTES + 1, '\0');
  std::size_t got = 0;
  while (got < buffer.size() && stream) {
    stream.read(buffer.data() + got, static_cast<std::streamsize>(buffer.size() - got));
    got += static_cast<std::size_t>(stream.gcount());
  }
  // Reaching the end sets the fail bit as well as the eof bit, so only bad counts as a read error.
  if (stream.bad()) throw std::runtime_error("cannot read the provider envelope");
  buffer.resize(got);
  return buffer;
}

// The input must be UTF-8; a read cut at the size bound may end inside a
// character, which is not a fault of the input.
void require_utf8(std::string_view bytes, bool cut_at_bound) {
  if (text::is_valid_utf8(bytes)) return;
  if (cut_at_bound) {
    // A UTF-8 character has at most four bytes, so a cut can leave no more than three of them at
    // the end.
    for (std::size_t drop = 1; drop <= 3 && drop < bytes.size(); ++drop) {
      if (text::is_valid_utf8(bytes.substr(0, bytes.size() - drop))) return;
    }
  }
  throw std::runtime_error("the provider envelope is not valid UTF-8");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent-decoding: %XX runs become bytes read as UTF-8 (bad
// sequences as U+FFFD); anything else stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  std::string pending;
  std::size_t i = 0;
  auto flush = [&] {
    out += text::decode_lossy(pending);
    pending.clear();
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      flush();
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      pending.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 3;
      continue;
    }
    pending.push_back(static_cast<char>(c));
    ++i;
  }
  flush();
  return out;
}

bool endpoint_path_refused(const std::string& path) {
  if (!path.starts_with('/')) return true;
  if (path.find('?') != std::string::npos) return true;
  if (path.find('#') != std::string::npos) return true;
  if (path.find('\\') != std::string::npos) return true;
  if (path.find("://") != std::string::npos) return true;
  // Dot segments are sought after decoding: /%2e%2e/x becomes /../x and is refused, whereas
  // /v1..2/x passes because no whole segment is a dot pair.
  const std::string decoded = percent_decode(path);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = decoded.find('/', start);
    const std::string_view segment =
        std::string_view(decoded).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// Decimal digits with single underscores between them, optionally signed,
// too long for 64 bits: only the sign matters once bounded.
std::optional<long long> huge_integer_text(std::string_view text) {
  const std::string s = text::strip(text);
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.front() == '_' || v.back() == '_') return std::nullopt;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    // The last character is known not to be an underscore, so the look ahead stays in range. 1_000
    // passes; in 1__0 the first underscore falls through to the digit test and fails.
    if (c == '_' && v[i + 1] != '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Both results lie just outside the bounds and are clamped later, -1 to 1 and 9 to 8.
  return negative ? -1 : kMaxConcurrency + 1;
}

// "max_concurrency" as an integer before bounding; unusable values give 1.
long long concurrency_value(const Json& value) {
  if (is_falsy(value)) return 1;
  switch (value.type()) {
    case Json::value_t::boolean:
      return 1;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return kMaxConcurrency + 1;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return 1;
      // Infinity is an error, although NaN and other unusable values settle for 1.
      if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // Bounded while still a double, because converting a value such as 1e300 to long long is
      // undefined. 2.9 gives 2, and -0.5 gives 0, which the later clamp raises to 1.
      return t < 0 ? std::max(t, -1.0) : std::min(t, double(kMaxConcurrency + 1));
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // Text that fits 64 bits is taken as it is; the digit scan is tried only after that fails,
      // and text it rejects, such as abc, gives 1.
      if (const auto parsed = num::parse_int(s)) return *parsed;
      return huge_integer_text(s).value_or(1);
    }
    default:
      if (is_big_integer(value)) return big_integer_digits(value).starts_with('-') ? -1 : kMaxConcurrency + 1;
      return 1;
  }
}

bool response_format_ok(std::string_view format) {
  if (format.empty() || format.size() > kMaxResponseFormatChars) return false;
  return std::all_of(format.begin(), format.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool contains_any(const std::string& text, const Secrets& credentials) {
  for (const auto& c : credentials) {
    if (text.find(c) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The steps of build run in a fixed order that decides which fault is reported when an envelope
// has several. Nothing is returned unless every step passes, so callers never see a half-filled
// config.
class ConfigBuilder {
 public:
  static LocalProviderConfig build(const std::string& input, bool cut_at_bound,
                                   const std::optional<std::string>& expected_stage, const Resolver& resolver) {
    // Precedes the size check, so an oversized input with broken encoding gives the encoding error
    // rather than the size refusal.
    require_utf8(input, cut_at_bound);
    if (input.size() > MAX_STDIN_BYTES) refuse(kTooLarge);

    Json envelope;
    try {
      envelope = parse_envelope_json(input);
    } catch (const json::ParseError& error) {
      // Excessive nesting keeps its own exception type; other parse errors become a refusal with
      // the original nested inside.
      if (error.kind == json::ParseError::Kind::TooDeep) throw;
      std::throw_with_nested(LocalProviderError(LOCAL_CAPABILITY_MISMATCH, kNotJson));
    }

    if (!envelope.is_object()) refuse(kVersion);
    const std::optional<double> version = numeric_value(member(envelope, "schema_version"));
    if (!version || *version != 1.0) refuse(kVersion);

    const std::string stage = text::lower(trim_text(member_text(envelope, "stage")));
    // The envelope's stage is lowered but expected_stage is not, so callers must pass it in lower
    // case. An unset or empty expectation admits any known stage.
    if (std::find(detail::STAGES.begin(), detail::STAGES.end(), stage) == detail::STAGES.end() ||
        (expected_stage && !expected_stage->empty() && stage != *expected_stage)) {
      refuse(kStage);
    }

    const Json& provider = member(envelope, "provider");
    if (!provider.is_object()) refuse(kNoProvider);

    // Spelling variants meet here: OpenAI-Compatible is lowered, its hyphen becomes an underscore,
    // and the alias is then shortened to openai. An absent protocol also means openai, which the
    // tts stage refuses below.
    std::string protocol = text::lower(trim_text(member_text(provider, "protocol", "openai")));
    std::replace(protocol.begin(), protocol.end(), '-', '_');
    if (protocol == "openai_compatible") protocol = "openai";
    if (protocol != "openai" && protocol != "qvn_tts_v1") refuse(kProtocol);
    if (stage != "tts" && protocol != "openai") refuse(kOpenAiOnly);
    if (stage == "tts" && protocol != "qvn_tts_v1") refuse(kCloneOnly);
    // Presence alone is refused, so a voice of null or an empty string fails too.
    if (stage == "tts" && provider.contains("voice")) refuse(kNoVoice);

    const std::string model = trim_text(member_text(provider, "model"));
    if (model.empty()) refuse(kNoModel, LOCAL_MODEL_NOT_FOUND);

    const std::string path = trim_text(member_text(provider, "endpoint_path"));
    if (!path.empty() && endpoint_path_refused(path)) refuse(kEndpointPath, LOCAL_ENDPOINT_FORBIDDEN);

    const long long concurrency = concurrency_value(member(provider, "max_concurrency"));

    const std::string api_key = text::cut(member_text(provider, "api_key"), kMaxApiKeyChars);
    if (api_key.find_first_of("\r\n") != std::string::npos) refuse(kApiKey);

    // Trimmed and lowered before the character test, so WAV with spaces around it passes as wav.
    const std::string format =
        text::cut(text::lower(trim_text(member_text(provider, "response_format", "wav"))), kMaxResponseFormatChars);
    if (!response_format_ok(format)) refuse(kResponseFormat);

    HeaderMap headers = detail::validate_headers(member(provider, "headers"));
    LocalProviderLanguageCapability capability =
        detail::validate_language_capability(member(provider, "language_capability"));

    Secrets credentials;
    // Empty values must stay out: an empty string is found in every text, so a single one would
    // refuse each language item.
    if (!api_key.empty()) credentials.push_back(api_key);
    for (const auto& [_, value] : headers) {
      if (!value.empty()) credentials.push_back(value);
    }
    for (const auto& item : capability.items()) {
      if (contains_any(item.language, credentials) || contains_any(item.request_value, credentials) ||
          contains_any(item.label, credentials)) {
        refuse(kCapabilitySecret);
      }
    }

    LocalProviderConfig config;
    config.stage_ = stage;
    config.protocol_ = protocol;
    // The resolver is handed over only now, after the checks above, so an envelope they refuse
    // never gets as far as using it.
    config.base_url_ = detail::validate_loopback_url(member(provider, "base_url"), resolver);
    config.model_ = text::cut(model, kMaxModelChars);
    config.api_key_ = api_key;
    config.headers_ = std::move(headers);
    config.timeout_sec_ = detail::bounded_timeout(member(provider, "timeout_sec"));
    config.response_format_ = format;
    config.endpoint_path_ = text::cut(path, kMaxEndpointPathChars);
    config.max_concurrency_ =
        static_cast<int>(std::clamp<long long>(concurrency, kMinConcurrency, kMaxConcurrency));
    config.language_capability_ = std::move(capability);
    return config;
  }
};

// Gathers the key and the non-empty header values for callers that must mask them, as
// audio_response does when it builds an error from a reply. It uses the same selection as the
// credential scan in build, so the two should change together.
Secrets LocalProviderConfig::secrets() const {
  Secrets out;
  if (!api_key_.empty()) out.push_back(api_key_);
  for (const auto& [_, value] : headers_) {
    if (!value.empty()) out.push_back(value);
  }
  return out;
}

std::string LocalProviderConfig::resolve_language(const std::optional<std::string>& language,
                                                  const LanguageFallback& fallback) const {
  return language_capability_.resolve(language, fallback);
}

LocalProviderConfig read_local_provider_config(int fd, const std::optional<std::string>& expected_stage,
                                               const Resolver& resolver) {
  const std::string input = read_all_bounded(fd);
  // A length above the limit means the reader stopped early, so a character split at the end is
  // tolerated and the size refusal follows.
  return ConfigBuilder::build(input, input.size() > MAX_STDIN_BYTES, expected_stage, resolver);
}

LocalProviderConfig read_local_provider_config(std::istream& stream, const std::optional<std::string>& expected_stage,
                                               const Resolver& resolver) {
  const std::string input = read_all_bounded(stream);
  return ConfigBuilder::build(input, input.size() > MAX_STDIN_BYTES, expected_stage, resolver);
}

namespace detail {

// Accepts numbers and numeric text. Zero is not treated as absent: 0 becomes 1 second and 7200
// becomes 3600, while null, lists, objects and text such as abc give 600.
double bounded_timeout(const Json& value) {
  double seconds = kDefaultTimeout;
  switch (value.type()) {
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      seconds = *numeric_value(value);
      break;
    case Json::value_t::string:
      seconds = num::parse_float(value.get_ref<const std::string&>()).value_or(kDefaultTimeout);
      break;
    case Json::value_t::binary:
      if (is_big_integer(value)) {
        seconds = *numeric_value(value);
        if (std::isinf(seconds)) throw std::overflow_error("int too large to convert to float");
      }
      break;
    default:
      break;
  }
  // Infinity would clamp to the maximum and NaN would slip through the comparisons, so both take
  // the default first.
  if (!std::isfinite(seconds)) return kDefaultTimeout;
  return std::clamp(seconds, kMinTimeout, kMaxTimeout);
}

}  // namespace detail

}  // namespace qvn::local_providers
