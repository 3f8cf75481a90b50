/*
 * Feeds provider envelopes to read_local_provider_config and checks two things: which code and
 * message each faulty one is refused with, and what record a good one yields. A case usually
 * starts as member text, is wrapped by envelope(), and goes through read_envelope() and the pipe
 * of a PipeFeed to the reader, with a FakeResolver standing in for name lookup. The envelopes are
 * written as raw JSON text, so that malformed and oddly typed values can be sent as well. Later
 * tests cover the size limit, failures that are not refusals, and the timeout conversion on its
 * own.
 */
#include "local_providers/config.h"

#include <cerrno>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "testing/processes.h"

namespace qvn::local_providers {
namespace {

using json::Json;

// Feeds bytes through a real pipe, as the shell does, and reports how many
// bytes the reader left in it.
class PipeFeed {
 public:
  // The bytes are written from a second thread because a pipe holds only a limited amount: with an
  // envelope near MAX_STDIN_BYTES, a write made here would block before the reader had started.
  // The thread works on bytes_ and fds_ through this, so the object must stay where it was built;
  // its thread member rules out copying.
  explicit PipeFeed(std::string bytes) : bytes_(std::move(bytes)) {
    // A throw here leaves no thread to join, since the writer starts only after the pipe exists.
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    writer_ = std::thread([this] {
      // Closing the write end afterwards is what gives the reader its end of input; without it a
      // reader of a short envelope would wait forever.
      qvn::testing::write_fully(fds_[1], bytes_);
      ::close(fds_[1]);
    });
  }
  ~PipeFeed() {
    // The order matters. A writer still blocked on a full pipe can finish only if someone reads,
    // and closing the read end first would make its write fail with a broken pipe. The thread must
    // also be joined before its member is destroyed, or the process terminates.
    drain();
    ::close(fds_[0]);
  }
  int fd() const { return fds_[0]; }
  // Reads what is left, then waits for the writer.
  std::size_t drain() {
    // After the first call the writer has been joined, so a second one, such as the destructor's,
    // returns the stored count without reading.
    if (!writer_.joinable()) return unread_;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      // An interrupted read is no end of input, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      // Zero arrives only once the writer has closed its end and the pipe is empty, so the count
      // is complete when the loop ends this way.
      if (n <= 0) break;
      unread_ += static_cast<std::size_t>(n);
    }
    writer_.join();
    return unread_;
  }

 private:
  std::string bytes_;
  int fds_[2] = {-1, -1};
  std::thread writer_;
  // Counts only what drain() took out, that is, the bytes the reader under test did not consume.
  std::size_t unread_ = 0;
};

// Answers lookups from a table and counts them, so a test can tell whether a refusal came before
// or after name resolution. The function from fn() holds a pointer to this object, which must
// therefore outlive the call that uses it.
struct FakeResolver {
  std::map<std::string, std::vector<std::string>> answers = {{"localhost", {"127.0.0.1", "::1"}},
                                                            {"127.0.0.1", {"127.0.0.1"}}};
  int calls = 0;
  Resolver fn() {
    return [this](const std::string& host, int) {
      // Counted before the table is searched, so a failed lookup counts as well; the "localhost
      // not resolvable" row expects 1.
      ++calls;
      const auto it = answers.find(host);
      // A host without a row behaves like a failed system lookup, which validate_loopback_url
      // turns into LOCAL_ENDPOINT_UNREACHABLE.
      if (it == answers.end()) throw std::runtime_error("Name or service not known");
      return it->second;
    };
  }
};

LocalProviderConfig read_envelope(const std::string& text, const std::optional<std::string>& stage,
                                  FakeResolver& resolver) {
  // The feed lives until the reader has returned or thrown; its destructor then drains the rest
  // and joins the writer, so refusals that leave bytes unread do not hang the test.
  PipeFeed feed(text);
  return read_local_provider_config(feed.fd(), stage, resolver.fn());
}

LocalProviderConfig read_envelope(const std::string& text, const std::optional<std::string>& stage = std::nullopt) {
  // For cases that do not look at the call count. The resolver is needed only while the envelope
  // is being read.
  FakeResolver resolver;
  return read_envelope(text, stage, resolver);
}

// The provider argument is the text of the members without their braces, and it is inserted as it
// stands, with no escaping. An empty one gives "provider": {}. The doubled braces are fmt's
// spelling of a literal brace.
std::string envelope(std::string_view stage, std::string_view provider) {
  return fmt::format(R"({{"schema_version": 1, "stage": "{}", "provider": {{{}}}}})", stage, provider);
}

constexpr std::string_view kSecretKey = "sk-live-SECRET-7d1";
constexpr std::string_view kSecretCookie = "sess=SECRET\"x";
// A provider that passes every check, carrying credentials that no
// refusal may show.
const std::string kGood = R"("base_url": "http://localhost:8080/v1", "model": "m", "api_key": "sk-live-SECRET-7d1",
                              "headers": {"Cookie": "sess=SECRET\"x"})";
// The "tts" stage refuses a provider that does not name the clone protocol, so kGood alone passes
// only for "asr" and "llm".
const std::string kTtsGood = R"("protocol": "qvn_tts_v1", )" + kGood;

// The names differ by their number, so the object really holds n members; equal names could be
// merged by the JSON parser or by validate_headers. With n = 0 the result is "{}".
std::string many_headers(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += fmt::format(R"({}"X-H{}": "v")", i ? ", " : "", i);
  return out + "}";
}

// Each row is one envelope and the one refusal it must give. Rows with two faults, those named
// "wins over", fix the order of the checks: capability and header faults are reported before a
// remote base URL. A new check placed between them can change which message such a row gets.
TEST(ReadLocalProviderConfigTest, RefusesEachFaultWithItsCodeAndMessage) {
  const std::string mismatch = "LOCAL_CAPABILITY_MISMATCH";
  const std::string forbidden = "LOCAL_ENDPOINT_FORBIDDEN";
  const std::string not_json = "无法读取本地服务配置。";
  const std::string version = "不支持的本地服务配置版本。";
  const std::string stage = "本地服务配置与当前处理阶段不匹配。";
  const std::string no_provider = "本地服务配置缺少 provider。";
  const std::string clone_only = "本地 TTS 仅支持具备参考音频克隆能力的 QVN TTS v1 协议。";
  const std::string path = "自定义接口路径格式无效。";
  const std::string capability_secret = "本地服务语言能力包含已配置凭据，已拒绝读取。";
  const std::string loopback = "为保护本机数据，当前版本只允许连接回环地址。";
  // The last two members have defaults that suit nearly all rows: localhost resolves to both
  // loopback addresses, and the refusal comes before any lookup. An empty localhost_answer means
  // that the lookup itself fails.
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> expected_stage;
    std::string code;
    std::string message;
    std::vector<std::string> localhost_answer = {"127.0.0.1", "::1"};
    int resolver_calls = 0;
  };
  // An envelope that would be accepted, so in the rows built on it only the added or removed text
  // can be the cause of the refusal.
  const std::string valid = envelope("llm", kGood);
  const Case cases[] = {
      {"too large", valid + std::string(MAX_STDIN_BYTES, ' '), "llm", mismatch, "本地服务配置过大，已拒绝读取。"},
      {"empty", "", "llm", mismatch, not_json},
      {"white space only", " \n\t ", "llm", mismatch, not_json},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "llm", mismatch, not_json},
      {"trailing text", valid + " {}", "llm", mismatch, not_json},
      {"truncated", valid.substr(0, 40), "llm", mismatch, not_json},
      {"single quotes", "{'schema_version': 1}", "llm", mismatch, not_json},
      {"array", "[]", "llm", mismatch, version},
      {"string", "\"{}\"", "llm", mismatch, version},
      {"number", "1", "llm", mismatch, version},
      {"NaN document", "NaN", "llm", mismatch, version},
      {"no schema_version", R"({"stage": "llm", "provider": {}})", "llm", mismatch, version},
      {"schema_version 2", R"({"schema_version": 2, "stage": "llm"})", "llm", mismatch, version},
      {"schema_version string", R"({"schema_version": "1", "stage": "llm"})", "llm", mismatch, version},
      {"schema_version null", R"({"schema_version": null, "stage": "llm"})", "llm", mismatch, version},
      {"schema_version NaN", R"({"schema_version": NaN, "stage": "llm"})", "llm", mismatch, version},
      {"schema_version huge", R"({"schema_version": 100000000000000000000001})", "llm", mismatch, version},
      {"stage absent", R"({"schema_version": 1, "provider": {}})", std::nullopt, mismatch, stage},
      {"stage empty", envelope("", kGood), std::nullopt, mismatch, stage},
      {"stage unknown", envelope("translate", kGood), std::nullopt, mismatch, stage},
      {"stage not expected", envelope("tts", kTtsGood), "asr", mismatch, stage},
      {"expected stage compared as given", envelope("llm", kGood), "LLM", mismatch, stage},
      {"provider absent", R"({"schema_version": 1, "stage": "llm"})", "llm", mismatch, no_provider},
      {"provider null", R"({"schema_version": 1, "stage": "llm", "provider": null})", "llm", mismatch, no_provider},
      {"provider array", R"({"schema_version": 1, "stage": "llm", "provider": [1]})", "llm", mismatch, no_provider},
      {"provider string", R"({"schema_version": 1, "stage": "llm", "provider": "p"})", "llm", mismatch, no_provider},
      {"empty provider for llm", envelope("llm", ""), "llm", "LOCAL_MODEL_NOT_FOUND", "请配置本地模型名称。"},
      {"empty provider for tts", envelope("tts", ""), "tts", mismatch, clone_only},
      {"unknown protocol", envelope("llm", R"("protocol": "grpc", )" + kGood), "llm", mismatch,
       "当前版本不支持所选本地服务协议。"},
      {"numeric protocol", envelope("llm", R"("protocol": 5, )" + kGood), "llm", mismatch,
       "当前版本不支持所选本地服务协议。"},
      {"clone protocol for llm", envelope("llm", R"("protocol": "qvn_tts_v1", )" + kGood), "llm", mismatch,
       "当前阶段只支持 OpenAI-compatible 协议。"},
      {"clone protocol for asr", envelope("asr", R"("protocol": " QVN-TTS-V1 ", )" + kGood), "asr", mismatch,
       "当前阶段只支持 OpenAI-compatible 协议。"},
      {"openai protocol for tts", envelope("tts", R"("protocol": "openai", )" + kGood), "tts", mismatch, clone_only},
      {"null voice for tts", envelope("tts", R"("voice": null, )" + kTtsGood), "tts", mismatch,
       "克隆配音不接受固定音色 voice 配置。"},
      {"named voice for tts", envelope("tts", R"("voice": "alloy", )" + kTtsGood), "tts", mismatch,
       "克隆配音不接受固定音色 voice 配置。"},
      {"blank model", envelope("llm", R"("model": "  \u3000 ", "base_url": "http://localhost:1")"), "llm",
       "LOCAL_MODEL_NOT_FOUND", "请配置本地模型名称。"},
      {"path without slash", envelope("llm", R"("endpoint_path": "v1/audio", )" + kGood), "llm", forbidden, path},
      {"path with query", envelope("llm", R"("endpoint_path": "/run?x=1", )" + kGood), "llm", forbidden, path},
      {"path with fragment", envelope("llm", R"("endpoint_path": "/run#top", )" + kGood), "llm", forbidden, path},
      {"path with backslash", envelope("llm", R"("endpoint_path": "/a\\b", )" + kGood), "llm", forbidden, path},
      {"path with scheme", envelope("llm", R"("endpoint_path": "/a://b", )" + kGood), "llm", forbidden, path},
      {"path with dot-dot", envelope("llm", R"("endpoint_path": "/v1/../x", )" + kGood), "llm", forbidden, path},
      {"path with dot", envelope("llm", R"("endpoint_path": "/v1/./x", )" + kGood), "llm", forbidden, path},
      {"path ending in dot-dot", envelope("llm", R"("endpoint_path": "/v1/..", )" + kGood), "llm", forbidden, path},
      {"encoded dot-dot", envelope("llm", R"("endpoint_path": "/v1/%2e%2E/x", )" + kGood), "llm", forbidden, path},
      {"encoded slashes", envelope("llm", R"("endpoint_path": "/v1%2F..%2Fx", )" + kGood), "llm", forbidden, path},
      {"numeric path", envelope("llm", R"("endpoint_path": 5, )" + kGood), "llm", forbidden, path},
      {"line feed in key", envelope("llm", R"("base_url": "http://localhost:1", "model": "m", "api_key": "sk\nX")"),
       "llm", mismatch, "本地服务 API Key 格式无效。"},
      {"carriage return in key", envelope("llm", R"("base_url": "http://localhost:1", "model": "m", "api_key": "sk\rX")"),
       "llm", mismatch, "本地服务 API Key 格式无效。"},
      {"format with dot", envelope("llm", R"("response_format": ".wav", )" + kGood), "llm", mismatch,
       "本地服务响应格式无效。"},
      {"format with plus", envelope("llm", R"("response_format": "wav+", )" + kGood), "llm", mismatch,
       "本地服务响应格式无效。"},
      {"format with inner space", envelope("llm", R"("response_format": "w av", )" + kGood), "llm", mismatch,
       "本地服务响应格式无效。"},
      {"forbidden header", envelope("llm", R"("model": "m", "base_url": "http://localhost:1", "headers": {"Host": "x"})"),
       "llm", mismatch, "自定义请求头 Host 不安全或无效。"},
      {"CR/LF in header value",
       envelope("llm", R"("model": "m", "base_url": "http://localhost:1", "headers": {"X-A": "v\r\nHost: e"})"), "llm",
       mismatch, "自定义请求头 X-A 不安全或无效。"},
      {"too many headers",
       envelope("llm", R"("model": "m", "base_url": "http://localhost:1", "headers": )" + many_headers(25)), "llm",
       mismatch, "自定义请求头格式无效或数量过多。"},
      {"headers as text", envelope("llm", R"("model": "m", "base_url": "http://localhost:1", "headers": "X-A: b")"),
       "llm", mismatch, "自定义请求头格式无效或数量过多。"},
      {"empty capability object", envelope("llm", R"("language_capability": {}, )" + kGood), "llm", mismatch,
       "本地服务语言能力配置无效。"},
      {"list capability without rows",
       envelope("llm", R"("language_capability": {"mode": "list", "source": "manual", "items": []}, )" + kGood), "llm",
       mismatch, "本地服务语言映射为空或数量过多。"},
      {"capability holds the api key",
       envelope("llm", R"("language_capability": {"mode": "all", "source": "manual", "items": [{"language": "en",
                "request_value": "x-sk-live-SECRET-7d1"}]}, )" + kGood),
       "llm", mismatch, capability_secret},
      {"capability holds a header value",
       envelope("llm", R"("language_capability": {"mode": "all", "source": "manual", "items": [{"language": "en",
                "request_value": "en", "label": "sess=SECRET\"x"}]}, )" + kGood),
       "llm", mismatch, capability_secret},
      {"capability fault wins over a remote base url",
       envelope("llm", R"("model": "m", "api_key": "k", "base_url": "http://example.com:80",
                "language_capability": {"mode": "all", "source": "manual", "items": [{"language": "k", "request_value": "x"}]})"),
       "llm", mismatch, capability_secret},
      {"header fault wins over a remote base url",
       envelope("llm", R"("model": "m", "base_url": "http://example.com:80", "headers": {"Connection": "close"})"), "llm",
       mismatch, "自定义请求头 Connection 不安全或无效。"},
      {"base url absent", envelope("llm", R"("model": "m")"), "llm", forbidden, "请填写本地服务地址。"},
      {"private address", envelope("llm", R"("model": "m", "base_url": "http://192.168.1.5:8080")"), "llm", forbidden,
       loopback},
      {"remote host name", envelope("llm", R"("model": "m", "base_url": "http://example.com:8080")"), "llm", forbidden,
       loopback},
      {"IPv4-mapped loopback", envelope("llm", R"("model": "m", "base_url": "http://[::ffff:127.0.0.1]:8080")"), "llm",
       forbidden, loopback},
      {"no port", envelope("llm", R"("model": "m", "base_url": "http://localhost/v1")"), "llm", forbidden,
       "本地服务地址必须包含明确端口。"},
      {"query in base url", envelope("llm", R"("model": "m", "base_url": "http://localhost:1/v1?key=sk")"), "llm",
       forbidden, "本地服务地址不能包含账号、密码、查询参数或片段。"},
      {"ftp base url", envelope("llm", R"("model": "m", "base_url": "ftp://127.0.0.1:21")"), "llm", forbidden,
       "本地服务仅支持 HTTP 或 HTTPS。"},
      {"localhost resolving to a remote address", envelope("llm", kGood), "llm", forbidden,
       "本地服务主机解析到了非回环地址，已拒绝连接。", {"127.0.0.1", "203.0.113.9"}, 1},
      {"localhost not resolvable", envelope("llm", kGood), "llm", "LOCAL_ENDPOINT_UNREACHABLE", "无法解析本地服务地址。",
       {}, 1},
  };
  for (const auto& c : cases) {
    // A new resolver for each row starts the call count at zero and undoes the table changes of
    // the row before.
    FakeResolver resolver;
    if (c.localhost_answer.empty()) {
      // Removing the row makes the fake throw, which is the failed lookup; storing an empty list
      // would instead be a lookup that succeeded with no addresses.
      resolver.answers.erase("localhost");
    } else {
      resolver.answers["localhost"] = c.localhost_answer;
    }
    // The remote name is given a loopback answer on purpose. "remote host name" must then be
    // refused for the name alone, and its expected count of 0 shows that the answer was never
    // asked for.
    resolver.answers["example.com"] = {"127.0.0.1"};
    try {
      read_envelope(c.text, c.expected_stage, resolver);
      // Records the failure and goes on, so one wrongly accepted row does not hide the results of
      // the later ones.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const LocalProviderError& error) {
      EXPECT_EQ(error.code(), c.code) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
      // The search runs over the whole serialised result, not just the message. Both credentials
      // in kGood contain "SECRET", so one search covers the key and the cookie.
      const std::string shown = json::dumps(local_error_result(error));
      EXPECT_EQ(shown.find("SECRET"), std::string::npos) << c.name << ": " << shown;
      EXPECT_EQ(error.to_result().size(), 4u) << c.name;  // no detail, no status
    } catch (const std::exception& error) {
      // Keeps an exception of another type inside its row; uncaught, it would end the test and
      // skip the rest of the table.
      ADD_FAILURE() << c.name << ": unexpected " << error.what();
    }
    // Checked after either outcome. Only the last two rows expect 1, since both need the lookup of
    // localhost to reach their refusal.
    EXPECT_EQ(resolver.calls, c.resolver_calls) << c.name;
  }
}

// One envelope carries a loose spelling of nearly every member: outer spaces, upper case, numbers
// as text, values over their length limit and an unknown member. The assertions then show what
// each one is turned into.
TEST(ReadLocalProviderConfigTest, BuildsTheNormalisedRecord) {
  // 600 characters with the slash, so the expected path below is its first 512. The model is
  // treated alike: 300 characters are cut to 256, and the outer spaces do not count towards them.
  const std::string long_path = "/" + std::string(599, 'p');
  const std::string text = envelope(
      " TTS ", fmt::format(R"("protocol": " QVN-TTS-V1 ", "model": "  {0}  ", "endpoint_path": " {1} ",
          "max_concurrency": " 4 ", "api_key": " key with spaces ", "response_format": " MP3 ",
          "headers": {{" X-Token ": "tok", "X-Empty": "", "X-Dup": "tok"}},
          "language_capability": {{"mode": "list", "source": "manual", "items": [{{"language": "English", "request_value": "en"}}]}},
          "base_url": "HTTP://LocalHost.:8080/api//", "timeout_sec": "30", "ignored": true)",
                           std::string(300, 'm'), long_path));
  const LocalProviderConfig config = read_envelope(text, "tts");
  EXPECT_EQ(config.stage(), "tts");
  EXPECT_EQ(config.protocol(), "qvn_tts_v1");
  // The scheme and host are lowered, the trailing dot of the host is dropped and both closing
  // slashes go, while the port and "/api" stay.
  EXPECT_EQ(config.base_url(), "http://localhost:8080/api");
  EXPECT_EQ(config.model(), std::string(256, 'm'));
  // The key keeps its outer spaces, unlike the model, the path and the response format, which are
  // stripped.
  EXPECT_EQ(config.api_key(), " key with spaces ");
  // Names lose their outer spaces, values are kept as given, and the order is that of the
  // envelope; sorting by name would put X-Dup ahead of X-Empty.
  const HeaderMap headers = {{"X-Token", "tok"}, {"X-Empty", ""}, {"X-Dup", "tok"}};
  EXPECT_EQ(config.headers(), headers);
  EXPECT_EQ(config.timeout_sec(), 30.0);
  EXPECT_EQ(config.response_format(), "mp3");
  EXPECT_EQ(config.endpoint_path(), long_path.substr(0, 512));
  EXPECT_EQ(config.max_concurrency(), 4);
  EXPECT_EQ(config.language_capability().mode(), "list");
  // The label is matched without regard to case or outer spaces: " english " finds the row
  // "English". In "list" mode a label without a row, such as "fr" below, is refused.
  EXPECT_EQ(config.resolve_language(" english "), "en");
  EXPECT_THROW(config.resolve_language("fr"), LocalProviderError);
  // The empty header value is no credential; equal values are not merged.
  EXPECT_EQ(config.secrets(), (Secrets{" key with spaces ", "tok", "tok"}));

  // Two separate reads of the same text compare equal, so equality goes by the values of the
  // fields.
  EXPECT_EQ(read_envelope(text, "tts"), config);
  EXPECT_FALSE(read_envelope(envelope("tts", R"("protocol": "qvn_tts_v1", "model": "other", "base_url": "http://localhost:8080/api")"), "tts") == config);
}

TEST(ReadLocalProviderConfigTest, DefaultsAndLooseValues) {
  // The smallest provider accepted for "llm": a model and a base URL. A number is accepted as the
  // model and turned into its text.
  const LocalProviderConfig plain = read_envelope(envelope("llm", R"("model": 7, "base_url": "http://127.0.0.1:9")"));
  EXPECT_EQ(plain.protocol(), "openai");
  EXPECT_EQ(plain.model(), "7");
  EXPECT_EQ(plain.api_key(), "");
  EXPECT_TRUE(plain.headers().empty());
  EXPECT_EQ(plain.timeout_sec(), 600.0);
  EXPECT_EQ(plain.response_format(), "wav");
  EXPECT_EQ(plain.endpoint_path(), "");
  EXPECT_EQ(plain.max_concurrency(), 1);
  EXPECT_EQ(plain.language_capability(), LocalProviderLanguageCapability());
  EXPECT_TRUE(plain.secrets().empty());

  // Each stage passes when the caller names none; the probe does so.
  for (const char* stage : {"asr", "llm"}) EXPECT_EQ(read_envelope(envelope(stage, kGood)).stage(), stage);
  EXPECT_EQ(read_envelope(envelope("tts", kTtsGood)).stage(), "tts");
  // An empty expected stage asks for nothing, just like an absent one.
  EXPECT_EQ(read_envelope(envelope("llm", kGood), "").stage(), "llm");
  // The version is compared as a number, so 1.0 passes, while the text "1" is refused in the table
  // above.
  EXPECT_EQ(read_envelope(R"({"schema_version": 1.0, "stage": "llm", "provider": {"model": "m", "base_url": "http://localhost:1"}})")
                .stage(),
            "llm");
  // A voice member is ignored outside cloning.
  EXPECT_EQ(read_envelope(envelope("asr", R"("voice": "alloy", )" + kGood)).stage(), "asr");

  // Puts one member into an otherwise minimal "llm" provider. It has no key and no headers, so no
  // credential can affect the result unless the member brings one.
  const auto field = [](const std::string& member) {
    return read_envelope(envelope("llm", member + R"(, "model": "m", "base_url": "http://localhost:1")"));
  };
  // Case, outer spaces and the choice of hyphen or underscore make no difference. Null, an empty
  // text and false count as not given and yield the default.
  for (const char* protocol : {"\"OpenAI\"", "\"openai-compatible\"", "\" OPENAI_COMPATIBLE \"", "\"Openai-Compatible\"",
                               "null", "\"\"", "false"}) {
    EXPECT_EQ(field(std::string(R"("protocol": )") + protocol).protocol(), "openai") << protocol;
  }
  struct IntCase {
    const char* raw;
    int expected;
  };
  // The result stays within 1 to 8. Numbers are cut towards zero (2.9 gives 2) and then bounded
  // (20 gives 8, -5 gives 1). Text must spell an integer, so "4.0" falls back to 1 where "4" gives
  // 4, and integers too large for 64 bits are bounded by their sign. Only the first row names
  // IntCase; the list takes its element type from it.
  for (const IntCase& c : {IntCase{"null", 1}, {"0", 1}, {"[]", 1}, {"[5]", 1}, {"\"abc\"", 1}, {"\"4.0\"", 1},
                           {"3", 3}, {"\"4\"", 4}, {"\" -2 \"", 1}, {"2.9", 2}, {"20", 8}, {"-5", 1}, {"true", 1},
                           {"NaN", 1}, {"1e30", 8}, {"-1e30", 1}, {"100000000000000000000000", 8},
                           {"-100000000000000000000000", 1}, {"\"99999999999999999999999\"", 8}, {"{}", 1}}) {
    EXPECT_EQ(field(std::string(R"("max_concurrency": )") + c.raw).max_concurrency(), c.expected) << c.raw;
  }
  struct TimeoutCase {
    const char* raw;
    double expected;
  };
  // Two outcomes must be kept apart. A usable number is bounded to 1 to 3600, so 0 and false give
  // 1.0 and 99999 gives 3600.0. A value that is no number or not finite gives the default of
  // 600.0; 1e400 belongs here because it overflows to infinity, while the 24-digit integer still
  // fits a double and is bounded.
  for (const TimeoutCase& c : {TimeoutCase{"null", 600.0}, {"\"\"", 600.0}, {"\"abc\"", 600.0}, {"[1]", 600.0},
                               {"\"30\"", 30.0}, {"\" 2.5 \"", 2.5}, {"0", 1.0}, {"false", 1.0}, {"-3", 1.0},
                               {"true", 1.0}, {"99999", 3600.0}, {"\"inf\"", 600.0}, {"\"nan\"", 600.0},
                               {"1e400", 600.0}, {"NaN", 600.0}, {"-Infinity", 600.0}, {"12.5", 12.5},
                               {"100000000000000000000000", 3600.0}}) {
    EXPECT_EQ(field(std::string(R"("timeout_sec": )") + c.raw).timeout_sec(), c.expected) << c.raw;
  }
  EXPECT_EQ(field(R"("response_format": "")").response_format(), "wav");
  // Longer names are cut to 32 characters, not refused.
  EXPECT_EQ(field(R"("response_format": ")" + std::string(40, 'a') + "\"").response_format(), std::string(32, 'a'));
  // All 30 digits must survive, for the format here and the key below; a conversion through a
  // double would keep only about 17 of them.
  EXPECT_EQ(field(R"("response_format": 123456789012345678901234567890)").response_format(),
            "123456789012345678901234567890");
  EXPECT_EQ(field(R"("model": "x", "api_key": 123456789012345678901234567890)").api_key(),
            "123456789012345678901234567890");
  // Near misses of the refused forms. "%3F" is an encoded question mark and not a real one,
  // "%2e%2ex" decodes to "..x" and "..." is no dot segment either, and "%zz" is no valid escape.
  // The path comes back exactly as written, not decoded.
  for (const char* path : {"/v1/audio/speech", "/a%3Fb", "//v1", "/v1/", "/%2e%2ex", "/v1/...", "/%zz"}) {
    EXPECT_EQ(field(std::string(R"("endpoint_path": ")") + path + "\"").endpoint_path(), path);
  }
  // A path of spaces only counts as not given.
  EXPECT_EQ(field(R"("endpoint_path": "   ")").endpoint_path(), "");

  // Cut first, tested afterwards: a line feed past 8192 characters is dropped.
  std::string key;
  // 4096 three-byte characters and 4096 single-byte ones make 8192 characters but 16384 bytes, so
  // the check below holds only if the limit counts characters. The escaped line feed comes right
  // after them, as character 8193.
  for (int i = 0; i < 4096; ++i) key += "钥";
  key += std::string(4096, 'k') + "\\n" + std::string(100, 'z');
  const LocalProviderConfig cut = field(R"("api_key": ")" + key + "\"");
  EXPECT_EQ(text::length(cut.api_key()), 8192u);
  EXPECT_EQ(cut.api_key().find('\n'), std::string::npos);

  // With no credential nothing in the mapping is refused; a one-character
  // key refuses every row holding that character.
  const std::string rows = R"("language_capability": {"mode": "all", "source": "manual", "items": [{"language": "Dutch", "request_value": "nl"}]})";
  // An empty header value is not among the secrets, so there is nothing for the rows to be
  // compared with.
  EXPECT_EQ(field(rows + R"(, "headers": {"X-E": ""})").language_capability().items().size(), 1u);
  // "u" occurs in "Dutch" and "n" in "nl", so both keys refuse the row. "N" occurs in neither, and
  // its acceptance shows that the comparison heeds case.
  EXPECT_THROW(field(rows + R"(, "api_key": "u")"), LocalProviderError);
  EXPECT_NO_THROW(field(rows + R"(, "api_key": "N")"));
  EXPECT_THROW(field(rows + R"(, "api_key": "n")"), LocalProviderError);
}

TEST(ReadLocalProviderConfigTest, BoundsTheReadInUtf8Bytes) {
  // Trailing spaces are JSON white space, so the padding changes the size and nothing else. The
  // total must exceed the length of the envelope, or resize() would cut it short.
  const auto padded = [](std::size_t total) {
    std::string text = envelope("llm", kGood);
    text.resize(total, ' ');
    return text;
  };
  // An input of exactly the limit is still accepted; one byte more is refused below.
  EXPECT_EQ(read_envelope(padded(MAX_STDIN_BYTES)).model(), "m");

  const std::string too_large = "本地服务配置过大，已拒绝读取。";
  const std::string chinese = [] {
    std::string s = R"({"schema_version": 1, "pad": ")";
    // 400000 characters are well below the limit of 1048576, but at three bytes each they take
    // 1200000 bytes. The refusal shows that bytes are counted.
    for (int i = 0; i < 400000; ++i) s += "中";
    return s + "\"}";
  }();
  for (const std::string& text : {padded(MAX_STDIN_BYTES + 1), chinese}) {
    try {
      read_envelope(text);
      ADD_FAILURE() << "accepted " << text.size() << " bytes";
    } catch (const LocalProviderError& error) {
      EXPECT_EQ(error.message(), too_large);
    }
  }

  // The rest of a long input stays in the pipe.
  PipeFeed feed(padded(3 * MAX_STDIN_BYTES));
  EXPECT_THROW(read_local_provider_config(feed.fd()), LocalProviderError);
  // The reader takes one byte more than the limit, just enough to know that the input is too long:
  // 3145728 - 1048577 leaves 2097151 bytes. Reading to the end would leave 0 here.
  EXPECT_EQ(feed.drain(), 3 * MAX_STDIN_BYTES - (MAX_STDIN_BYTES + 1));

  // The stream overload gets the same kind of envelope, without a descriptor or a second thread.
  std::istringstream stream(envelope("asr", kGood));
  FakeResolver resolver;
  EXPECT_EQ(read_local_provider_config(stream, "asr", resolver.fn()).stage(), "asr");
}

// A non-blocking standard input is waited on until the envelope comes.
TEST(ReadLocalProviderConfigTest, WaitsOnANonBlockingInput) {
  // A reader that took "no bytes yet" for the end of input would see an empty text and refuse it
  // as unreadable JSON.
  qvn::testing::LatePipe late(envelope("asr", kGood));
  FakeResolver resolver;
  EXPECT_EQ(read_local_provider_config(late.fd(), "asr", resolver.fn()).model(), "m");
}

// These failures are no refusal of the reader; they reach the user as the
// fixed "cannot handle" result, still without any credential.
TEST(ReadLocalProviderConfigTest, OtherFailuresPassThrough) {
  const std::string deep = R"({"schema_version": 1, "stage": "llm", "x": )" + std::string(100000, '[');
  // Replacing zero characters inserts 0xFF, a byte that no UTF-8 text contains. As
  // max_concurrency, 1e400 becomes infinity and has no integer value. The last row is a true
  // integer of 401 digits, beyond the double range, and so fails where the timeout 1e400 merely
  // gives the default.
  const std::string cases[] = {
      envelope("llm", kGood).replace(30, 0, "\xff"),
      deep,
      envelope("llm", R"("max_concurrency": 1e400, )" + kGood),
      envelope("llm", R"("max_concurrency": -Infinity, )" + kGood),
      envelope("llm", R"("timeout_sec": 1)" + std::string(400, '0') + ", " + kGood),
  };
  for (const auto& text : cases) {
    try {
      read_envelope(text);
      ADD_FAILURE() << "accepted " << text.substr(0, 80);
    } catch (const LocalProviderError& error) {
      // The type matters as much as the failure: config.h promises that these inputs raise
      // something other than LocalProviderError.
      ADD_FAILURE() << "refused as " << error.message();
    } catch (const std::exception& error) {
      const Json result = local_error_result(error);
      EXPECT_EQ(result["code"], "LOCAL_RESPONSE_INVALID");
      EXPECT_EQ(result["error"], "本地服务返回了客户端无法处理的结果。");
      EXPECT_EQ(json::dumps(result).find("SECRET"), std::string::npos);
    }
  }
}

// Calls the conversion directly, without an envelope, on values just outside each bound: 0.5 rises
// to 1 and 3600.5 drops to 3600.
TEST(BoundedTimeoutTest, ConvertsAndBounds) {
  EXPECT_EQ(detail::bounded_timeout(Json()), 600.0);
  EXPECT_EQ(detail::bounded_timeout(Json(0.5)), 1.0);
  EXPECT_EQ(detail::bounded_timeout(Json(3600.5)), 3600.0);
  // An underscore between digits is accepted in text, so "1_0" reads as 10.
  EXPECT_EQ(detail::bounded_timeout(Json("1_0")), 10.0);
  EXPECT_EQ(detail::bounded_timeout(Json::object()), 600.0);
}

}  // namespace
}  // namespace qvn::local_providers
