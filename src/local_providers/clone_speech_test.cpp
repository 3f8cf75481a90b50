/*
 * Exercises speech synthesis and the crash-safe write against a fake HTTP server and a temporary
 * folder. The fixture supplies a reference file and a helper that builds a provider and calls
 * synthesize in Spanish; replies are queued before the call that consumes them. The tests cover
 * the form parts sent, the order of refusals, the sorting of replies by content type, and a rename
 * that fails.
 */
#include "local_providers/clone_speech.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "local_providers/local_test_util.h"

namespace qvn::local_providers {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace test;

class CloneSpeech : public ::testing::Test {
 protected:
  void SetUp() override { reference_ = dir_.write("refs/cue_7_local_ref.wav", "REFERENCE-BYTES"); }
  void say(const std::string& text, const std::string& output, const std::string& prompt = "",
           const std::string& extra = "", std::optional<std::string> reference = std::nullopt) {
    LocalOpenAIProvider provider(config_for(fake_, "tts", extra));
    // An unset reference falls back to the fixture's file, while an empty string is passed on as
    // it is, which lets a test reach the missing-reference refusal.
    synthesize(provider, text, output, "Spanish", prompt, reference ? reference : reference_.string());
  }
  testing::FakeHttpServer fake_;
  testing::TempDir dir_;
  fs::path reference_;
};

TEST_F(CloneSpeech, SixTextPartsThenTheReferenceAndTheAudioWrittenWhole) {
  fake_.enqueue("POST", kTtsPath, wav_reply());
  const fs::path out = dir_ / "new" / "folder" / "dub_1.wav";
  say("  Hola, mundo.  ", out.string());
  EXPECT_EQ(testing::read_file(out), wav_bytes());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mode comes from the temporary file and survives the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A sole name in the folder shows that the temporary has gone.
  EXPECT_EQ(testing::names_in(out.parent_path()), std::vector<std::string>{"dub_1.wav"});

  const testing::RecordedRequest r = fake_.last_request();
  EXPECT_EQ(r.path, kTtsPath);
  EXPECT_EQ(part_names(r), (std::vector<std::string>{"protocol_version", "model", "text", "language",
                                                     "response_format", "prompt_text", "reference_audio"}));
  auto parts = parts_by_name(r);
  EXPECT_EQ(parts["protocol_version"].data, "1");
  EXPECT_EQ(parts["model"].data, "m-1");
  // Surrounding spaces are still there: stripping serves only the emptiness check.
  EXPECT_EQ(parts["text"].data, "  Hola, mundo.  ");
  EXPECT_EQ(parts["language"].data, "Spanish");
  EXPECT_EQ(parts["response_format"].data, "wav");
  EXPECT_EQ(parts["prompt_text"].data, "");
  EXPECT_EQ(parts["reference_audio"].filename.value_or(""), "cue_7_local_ref.wav");
  EXPECT_EQ(parts["reference_audio"].content_type.value_or(""), "audio/wav");
  EXPECT_EQ(parts["reference_audio"].data, "REFERENCE-BYTES");

  // An existing file is replaced whole.
  testing::Reply other = wav_reply();
  other.body = "OTHER";
  other.headers = {{"Content-Type", "application/octet-stream"}};
  fake_.enqueue("POST", kTtsPath, other);
  say("again", out.string());
  EXPECT_EQ(testing::read_file(out), "OTHER");
}

TEST_F(CloneSpeech, RefusalsInTheirOrderBeforeAnyRequest) {
  struct Case {
    std::string text;
    std::optional<std::string> reference;
    std::string extra;
    std::string want;
  };
  const std::string list =
      R"("language_capability": {"mode": "list", "source": "manual", "items": [{"language": "French", "request_value": "fr"}]})";
  // The first and last rows carry two faults each, which pins the order: blank text is reported
  // ahead of the empty reference, and the unsupported language ahead of the missing file. The list
  // offers French alone, while the helper asks for Spanish. The fourth row names a folder, which
  // must count as unreadable although it exists.
  const Case cases[] = {
      {"   ", "", "", "LOCAL_INPUT_INVALID 待配音文本不能为空。"},
      {"hi", "", "", "LOCAL_CAPABILITY_MISMATCH 本地克隆配音缺少参考音频。"},
      {"hi", (dir_ / "missing.wav").string(), "", "LOCAL_INPUT_INVALID 无法读取本地配音参考音频。"},
      {"hi", dir_.path().string(), "", "LOCAL_INPUT_INVALID 无法读取本地配音参考音频。"},
      {"hi", (dir_ / "missing.wav").string(), list, "LOCAL_LANGUAGE_UNSUPPORTED"},
  };
  for (const Case& c : cases) {
    const std::string got =
        failure_of([&] { say(c.text, (dir_ / "o.wav").string(), "", c.extra, c.reference); });
    // Only the start is compared, so a row may give the code without its message.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.text << " " << c.reference.value_or("-");
  }
  // Another protocol: an "asr" envelope's provider.
  LocalOpenAIProvider openai(config_for(fake_, "asr"));
  EXPECT_EQ(failure_of([&] { synthesize(openai, "hi", (dir_ / "o.wav").string(), "", "", reference_.string()); }),
            "LOCAL_CAPABILITY_MISMATCH 本地 TTS 仅支持具备参考音频克隆能力的 QVN TTS v1 协议。");
  // Blank text wins over the wrong protocol as well.
  EXPECT_EQ(failure_of([&] { synthesize(openai, " ", (dir_ / "o.wav").string(), "", "", reference_.string()); }),
            "LOCAL_INPUT_INVALID 待配音文本不能为空。");
  // The count proves that the refusals came before the network was used.
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "o.wav"));
}

TEST_F(CloneSpeech, TextAnswersAreRefusedAndAudioOnesKept) {
  const std::pair<std::optional<std::string>, bool> types[] = {
      {"audio/wav", true},         {"Audio/MPEG", true},
      {"application/octet-stream", true}, {std::nullopt, true},
      {"application/json", false}, {"application/problem+json; charset=utf-8", false},
      {"text/plain", false},       {"TEXT/HTML", false},
  };
  const fs::path out = dir_ / "o.wav";
  for (const auto& [type, audio] : types) {
    testing::Reply r;
    r.headers = {{"Content-Type", type.value_or("")}};  // an empty value: no type at all
    // The body repeats the API key so that the refusal's detail can be checked for redaction.
    r.body = std::string("{\"echo\": \"") + kApiKey + "\"}";
    fake_.enqueue("POST", kTtsPath, r);
    // Without this, a file from an earlier accepted reply would break the absence check below.
    fs::remove(out);
    try {
      say("hi", out.string());
      // Reached only when nothing was thrown, so a textual type that slips through fails here.
      EXPECT_TRUE(audio) << type.value_or("none");
      EXPECT_EQ(testing::read_file(out), r.body);
    } catch (const LocalProviderError& e) {
      EXPECT_FALSE(audio) << type.value_or("none");
      EXPECT_EQ(e.message(), "本地语音服务返回了文本而不是音频。");
      EXPECT_EQ(e.user_detail().find(kApiKey), std::string::npos);
      EXPECT_NE(e.user_detail().find("[REDACTED]"), std::string::npos);
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // An empty body is the client's empty-audio refusal, whatever its type.
  fake_.enqueue("POST", kTtsPath, testing::Reply::text(""));
  EXPECT_EQ(failure_of([&] { say("hi", out.string()); }), "LOCAL_RESPONSE_INVALID 本地语音服务返回了空音频。");
}

TEST(AtomicWrite, AFailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  fs::create_directories(dir / "target" / "inside");  // a non-empty folder cannot be replaced by a file
  // The rename is the step that fails, after the temporary was written and closed, so this covers
  // the cleanup with no descriptor left to close.
  EXPECT_THROW(atomic_write((dir / "target").string(), "new"), std::system_error);
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testing::names_in(dir / "target"), std::vector<std::string>{"inside"});
}

}  // namespace
}  // namespace qvn::local_providers
