/*
 * Checks the language guess by itself, then whole transcription calls against a fake HTTP server.
 * The fixture queues one reply, builds a provider from a configuration pointing at that server,
 * transcribes a small file and hands back the segments or the failure text. Form tests then read
 * the recorded request, while conversion tests look only at the result. Failures are mostly
 * compared as full code plus message, so rewording a message breaks these tests.
 */
#include "local_providers/transcription.h"

#include <gtest/gtest.h>

#include "local_providers/local_test_util.h"

namespace qvn::local_providers {
namespace {

using json::Json;
using namespace test;

// Catalogue labels match by exact case: "english" is no entry, and at seven letters it is no
// language tag either. Tags are trimmed and lowercased first, so "  PT-br " gives "pt". A base of
// one letter ("x") or four ("abcd") is refused, and "en-" fails because its last subtag is empty.
TEST(DefaultOpenaiAsrLanguage, CatalogueLabelsAndTagsGiveTheirBaseLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"English", "en"},       {"Spanish (Latin America)", "es"}, {"Chinese (Cantonese, Hong Kong)", "zh"},
      {"Tamasheq", "tmh"},     {"fr-CA", "fr"},                   {"english", ""},
      {"", ""},                {"  PT-br ", "pt"},                {"Hindi (Latin)", "hi"},
      {"x", ""},               {"en-", ""},                       {"abcd", ""},
  };
  for (auto [label, want] : cases) EXPECT_EQ(default_openai_asr_language(label), want) << label;
}

// 200000 subtags of four bytes make a tag of about 800 KB, enough to exhaust the stack of a
// matcher that recurses per subtag. The three bad endings are an empty subtag, one of nine letters
// and a non-ASCII one. They sit at the far end, so a scan that stops early would wrongly answer
// "en".
TEST(DefaultOpenaiAsrLanguage, LongTagsAreScannedWithoutRecursion) {
  std::string tag = "en";
  for (int i = 0; i < 200000; ++i) tag += "-ab1";
  EXPECT_EQ(default_openai_asr_language(tag), "en");
  EXPECT_EQ(default_openai_asr_language(tag + "-"), "");
  EXPECT_EQ(default_openai_asr_language(tag + "-abcdefghi"), "");
  EXPECT_EQ(default_openai_asr_language(tag + "-é1"), "");
}

class Transcribe : public ::testing::Test {
 protected:
  void SetUp() override { audio_ = dir_.write("my clip.m4a", "AUDIO-BYTES"); }
  // One reply is queued per call, so a test may call this repeatedly and each transcription gets
  // its own answer. The default label resolves to "en"; extra is JSON text added to the provider's
  // configuration.
  Json run(const Json& reply, const std::string& label = "English", const std::string& extra = "") {
    fake_.enqueue("POST", kAsrPath, testing::Reply::json(reply));
    LocalOpenAIProvider provider(config_for(fake_, "asr", extra));
    Json out = transcribe(provider, audio_.string(), label);
    provider.close();
    return out;
  }
  // Uses the default label and an existing audio file, so the failure it reports comes from the
  // reply and not from the input checks.
  std::string failure(const Json& reply) {
    return failure_of([&] { run(reply); });
  }
  testing::FakeHttpServer fake_;
  testing::TempDir dir_;
  std::filesystem::path audio_;
};

TEST_F(Transcribe, TheFormAsksForSegmentTimestampsAndSendsTheFileLast) {
  // An empty segment list is a valid answer, for example for silence, and comes back as an empty
  // array instead of an error.
  EXPECT_EQ(run({{"segments", Json::array()}}), Json::array());
  const testing::RecordedRequest r = fake_.last_request();
  EXPECT_EQ(r.header("Authorization").value_or(""), std::string("Bearer ") + kApiKey);
  // The names are compared as an ordered list, which is what pins the file to the last place. The
  // map built below loses that order and serves only for looking up contents.
  EXPECT_EQ(part_names(r), (std::vector<std::string>{"model", "response_format", "timestamp_granularities[]",
                                                     "language", "file"}));
  auto parts = parts_by_name(r);
  EXPECT_EQ(parts["model"].data, "m-1");
  EXPECT_EQ(parts["response_format"].data, "verbose_json");
  EXPECT_EQ(parts["timestamp_granularities[]"].data, "segment");
  EXPECT_EQ(parts["language"].data, "en");
  EXPECT_EQ(parts["file"].filename.value_or(""), "my clip.m4a");
  EXPECT_EQ(parts["file"].content_type.value_or(""), "application/octet-stream");
  EXPECT_EQ(parts["file"].data, "AUDIO-BYTES");

  // A label the capability leaves open and that is no tag sends no language.
  run({{"segments", Json::array()}}, "klingon");
  // The language part is left out altogether; it is not sent with an empty value.
  EXPECT_EQ(part_names(fake_.last_request()),
            (std::vector<std::string>{"model", "response_format", "timestamp_granularities[]", "file"}));
}

// The order of checks shows in which error wins. "German" is not in the configured list and the
// file is missing too, yet the language is reported. "English" passes that check and so reaches
// the file, where a directory is refused just like a missing path. No case gets as far as a
// request.
TEST_F(Transcribe, LanguageRefusalsComeBeforeTheAudioFile) {
  const std::string list = R"("language_capability": {"mode": "list", "source": "manual", "items": [{"language": "English", "request_value": "en"}]})";
  LocalOpenAIProvider provider(config_for(fake_, "asr", list));
  // Only the error code is compared here; 26 is its length in characters.
  EXPECT_EQ(failure_of([&] { transcribe(provider, (dir_ / "missing.wav").string(), "German"); }).substr(0, 26),
            "LOCAL_LANGUAGE_UNSUPPORTED");
  EXPECT_EQ(failure_of([&] { transcribe(provider, (dir_ / "missing.wav").string(), "English"); }),
            "LOCAL_INPUT_INVALID 无法读取待识别的音频文件。");
  EXPECT_EQ(failure_of([&] { transcribe(provider, dir_.path().string(), "English"); }),
            "LOCAL_INPUT_INVALID 无法读取待识别的音频文件。");
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Times may be numbers, numeric strings or booleans: "1.5" becomes 1.5 and true becomes 1.0.
// 12.3456 rounds to 12.346, and the tie 0.0625 goes to the even digit, 0.062. Equal start and end
// are allowed, and blank text stays as an empty entry. An integer or string "id" becomes the
// index. A null or fractional id falls back to the position, even beside "index": 5, while without
// an id a given "index" is kept, false included.
TEST_F(Transcribe, SegmentsBecomeRoundedTrimmedEntries) {
  const Json reply = {{"text", "ignored"},
                      {"segments",
                       Json::array({
                           {{"start", "1.5"}, {"end", 1.23456e1}, {"text", "  hi there \n"}, {"speaker", 0}, {"id", 7}},
                           {{"start", 0.0625}, {"end", 0.0625}, {"text", "   "}, {"speaker", nullptr}, {"id", nullptr},
                            {"index", 5}},
                           {{"start", 0}, {"end", true}, {"text", "x"}, {"speaker", " A "}, {"id", "seg-a"}},
                           {{"start", 2}, {"end", 3}, {"text", "y"}, {"speaker", 1.5}, {"id", 2.0}},
                           {{"start", 2}, {"end", 3}, {"text", "z"}, {"index", false}},
                       })}};
  // Comparing dumped text also pins the key order, the float form of times (0.0, not 0), the
  // omission of a null speaker and the untrimmed " A ".
  EXPECT_EQ(json::dumps(run(reply)),
            R"([{"start": 1.5, "end": 12.346, "text": "hi there", "speaker": 0, "index": 7}, )"
            R"({"start": 0.062, "end": 0.062, "text": "", "index": 1}, )"
            R"({"start": 0.0, "end": 1.0, "text": "x", "speaker": " A ", "index": "seg-a"}, )"
            R"({"start": 2.0, "end": 3.0, "text": "y", "speaker": 1.5, "index": 3}, )"
            R"({"start": 2.0, "end": 3.0, "text": "z", "index": false}])");
}

// A field that is absent, null or unreadable as a number is a capability mismatch. Values that can
// be read but not used, such as a negative start, an end before the start, nan or inf, make the
// response invalid, as does text that is no string. A configured key in the text, speaker or id is
// refused with a message of its own.
TEST_F(Transcribe, AnyBadSegmentFailsTheWholeCall) {
  const std::string mismatch = "LOCAL_CAPABILITY_MISMATCH 本地 ASR 的每个 segment 都必须包含 start、end 和 text。";
  const std::string bad_times = "LOCAL_RESPONSE_INVALID 本地 ASR 返回了无效的时间戳或文本。";
  const std::string bad_speaker = "LOCAL_RESPONSE_INVALID 本地 ASR 返回了无效的 speaker。";
  // This valid segment precedes the bad one in each case, so an implementation that returned
  // partial results would be noticed.
  const Json good = {{"start", 0}, {"end", 1}, {"text", "ok"}};
  struct Case {
    Json second;
    std::string want;
  };
  const Case cases[] = {
      {"text only", "LOCAL_RESPONSE_INVALID 本地 ASR 返回了无效的 segment。"},
      {{{"end", 1}, {"text", "a"}}, mismatch},
      {{{"start", 0}, {"text", "a"}}, mismatch},
      {{{"start", 0}, {"end", 1}}, mismatch},
      {{{"start", nullptr}, {"end", 1}, {"text", "a"}}, mismatch},
      {{{"start", "1,5"}, {"end", 1}, {"text", "a"}}, mismatch},
      {{{"start", Json::array()}, {"end", 1}, {"text", "a"}}, mismatch},
      {{{"start", -0.1}, {"end", 1}, {"text", "a"}}, bad_times},
      {{{"start", 2}, {"end", 1}, {"text", "a"}}, bad_times},
      {{{"start", "nan"}, {"end", 1}, {"text", "a"}}, bad_times},
      {{{"start", 0}, {"end", "inf"}, {"text", "a"}}, bad_times},
      {{{"start", 0}, {"end", 1}, {"text", 42}}, bad_times},
      {{{"start", 0}, {"end", 1}, {"text", "a"}, {"speaker", true}}, bad_speaker},
      {{{"start", 0}, {"end", 1}, {"text", "a"}, {"speaker", Json::object()}}, bad_speaker},
      {{{"start", 0}, {"end", 1}, {"text", std::string("key ") + kApiKey}},
       "LOCAL_RESPONSE_INVALID 本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。"},
      {{{"start", 0}, {"end", 1}, {"text", "a"}, {"speaker", kApiKey}},
       "LOCAL_RESPONSE_INVALID 本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。"},
      {{{"start", 0}, {"end", 1}, {"text", "a"}, {"id", kApiKey}},
       "LOCAL_RESPONSE_INVALID 本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure({{"segments", Json::array({good, c.second})}}), c.want) << c.second;
  }
  // A reply without a segment list has its own message, whether the key is absent, null or holds a
  // string.
  for (const Json& reply : {Json{{"text", "hello"}}, Json{{"segments", "none"}}, Json{{"segments", nullptr}}}) {
    EXPECT_EQ(failure(reply), "LOCAL_CAPABILITY_MISMATCH 本地 ASR 必须返回带开始和结束时间的 segments。") << reply;
  }
  // The detail shows the segments, the credential masked.
  try {
    // The numeric text makes the segment invalid. The key sits in "note", a field the conversion
    // does not use, so it can reach the user only through the echoed detail.
    run({{"segments", Json::array({good, {{"start", 0}, {"end", 1}, {"text", 1}, {"note", kApiKey}}})}});
    // Reached only when the call wrongly succeeds; without it the test would pass with no
    // exception thrown.
    ADD_FAILURE();
  } catch (const LocalProviderError& e) {
    EXPECT_EQ(e.user_detail().find(kApiKey), std::string::npos);
    EXPECT_NE(e.user_detail().find("[REDACTED]"), std::string::npos) << e.user_detail();
  }
}

}  // namespace
}  // namespace qvn::local_providers
