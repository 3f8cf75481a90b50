/*
 * Exercises what the cloud TTS proxies have in common, from finding an endpoint to turning an MP3
 * reply into a WAV. The endpoint tests build a cloud object from a token and a set of keys, then
 * compare the bases and headers that come back. The request and reply tests call the helpers
 * directly with tables of inputs and exact expected results. The conversion test works on real
 * files in a temporary folder, and its steps build on each other: the WAV made first is the old
 * file that later failures must leave alone.
 */
#include "tts/proxy.h"

#include <sndfile.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/sound_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tts_proxy_fake.h"

namespace qvn::tts {
namespace {

using json::Json;
using testing::TtsProxyFake;

// SetUp runs after both members are built, so the fake exists before the three variables are
// cleared. That is early enough, because the endpoints are looked up only inside the test bodies.
class ProxyEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration falls back to the environment: keep a developer's own out.
    for (const char* key : {"INDEXTTS2_BASE_URL", "ELEVENLABS_BASE_URL", "VCLONE_BASE_URL"}) env.set(key, std::nullopt);
  }
  testing::ScopedEnv env;
  TtsProxyFake fake;
};

// Reduces an endpoint to its base, so that "not configured" and an exact URL can be compared in
// one expectation.
std::optional<std::string> base_of(const std::optional<ProxyEndpoint>& e) {
  return e ? std::optional<std::string>(e->base_url) : std::nullopt;
}

TEST_F(ProxyEndpoints, BasesComeFromTheConfigurationWithTheIndexFallback) {
  struct Case {
    Json keys;
    std::optional<std::string> index, eleven, vclone;
  };
  const std::string api = "https://proxy.example/api";
  // A configured base comes back untouched, trailing slashes included, while a derived one is
  // rebuilt: ".../indextts2//" stays as it is for IndexTTS2 but gives ".../elevenlabs" and
  // ".../vc". The segment must match in case, so "/IndexTTS2" yields no fallback. The fallback
  // runs one way only: an ElevenLabs base alone gives the other two nothing. An empty ElevenLabs
  // value counts as not configured.
  const Case cases[] = {
      {{{"INDEXTTS2_BASE_URL", api + "/indextts2/"}, {"ELEVENLABS_BASE_URL", api + "/el//"}, {"VCLONE_BASE_URL", api + "/v"}},
       api + "/indextts2/", api + "/el//", api + "/v"},
      {{{"INDEXTTS2_BASE_URL", api + "/indextts2//"}}, api + "/indextts2//", api + "/elevenlabs", api + "/vc"},
      {{{"INDEXTTS2_BASE_URL", api + "/indextts2"}, {"ELEVENLABS_BASE_URL", ""}}, api + "/indextts2", api + "/elevenlabs",
       api + "/vc"},
      {{{"INDEXTTS2_BASE_URL", api + "/IndexTTS2"}}, api + "/IndexTTS2", std::nullopt, std::nullopt},
      {{{"INDEXTTS2_BASE_URL", api + "/tts"}}, api + "/tts", std::nullopt, std::nullopt},
      {{{"ELEVENLABS_BASE_URL", api + "/el"}}, std::nullopt, api + "/el", std::nullopt},
      {Json::object(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto cloud = fake.cloud("tok", c.keys);
    EXPECT_EQ(base_of(indextts2_endpoint(*cloud)), c.index) << c.keys;
    EXPECT_EQ(base_of(elevenlabs_endpoint(*cloud)), c.eleven) << c.keys;
    EXPECT_EQ(base_of(vclone_endpoint(*cloud)), c.vclone) << c.keys;
  }
}

// An empty token must behave like no token at all; otherwise requests would carry a "Bearer "
// header with nothing behind it.
TEST_F(ProxyEndpoints, TokenBecomesTheOnlyHeader) {
  for (const std::optional<std::string>& token : {std::optional<std::string>("s3cr3t"), std::optional<std::string>(""),
                                                  std::optional<std::string>()}) {
    auto cloud = fake.cloud(token);
    auto endpoint = vclone_endpoint(*cloud);
    // No keys are passed here, so the fake's own defaults have to supply a base; without one there
    // would be no headers to look at.
    ASSERT_TRUE(endpoint);
    if (token && !token->empty()) {
      ASSERT_EQ(endpoint->headers.size(), 1u);
      EXPECT_EQ(endpoint->headers[0].name, "Authorization");
      EXPECT_EQ(endpoint->headers[0].value, "Bearer s3cr3t");
    } else {
      EXPECT_TRUE(endpoint->headers.empty());
    }
  }
}

TEST_F(ProxyEndpoints, EnvironmentServesWhenTheCloudHasNoValue) {
  env.set("INDEXTTS2_BASE_URL", "http://127.0.0.1:9/x/indextts2");
  // The empty object leaves the cloud without a base of its own, so the IndexTTS2 value can only
  // come from the environment, and the ElevenLabs base is then derived from that.
  auto cloud = fake.cloud("tok", Json::object());
  EXPECT_EQ(base_of(elevenlabs_endpoint(*cloud)), "http://127.0.0.1:9/x/elevenlabs");
  env.set("VCLONE_BASE_URL", "");  // set but empty: the fallback applies
  EXPECT_EQ(base_of(vclone_endpoint(*cloud)), "http://127.0.0.1:9/x/vc");
}

TEST(ProxyRequest, GenerateUrlDropsTrailingSlashes) {
  EXPECT_EQ(generate_url("http://h/p"), "http://h/p/generate");
  EXPECT_EQ(generate_url("http://h/p///"), "http://h/p/generate");
  EXPECT_EQ(generate_url("http://h"), "http://h/generate");
}

TEST(ProxyRequest, UsageMembersNeedBothIdsAndKeepTheirOrder) {
  struct Case {
    Json extra;
    Json expected;
  };
  // The ids come out as text (12.5 becomes "12.5", 7 becomes "7"), but the duration keeps its
  // number, and 0 is a real duration that stays. An empty segment id, a null duration and a false
  // name are left out, and an empty run id suppresses the whole set. Members outside the usage
  // set, such as "strategy", are not copied.
  const Case cases[] = {
      {Json::object(), Json::object()},
      {{{"usage_video_id", "v1"}, {"usage_run_id", ""}, {"usage_stage", "x"}}, Json::object()},
      {{{"usage_run_id", "r1"}}, Json::object()},
      {{{"usage_run_id", "r1"}, {"usage_video_id", "v1"}},
       {{"usage_video_id", "v1"}, {"usage_run_id", "r1"}, {"usage_stage", "tts"}}},
      {{{"usage_video_duration_sec", 0},
        {"usage_video_name", "clip.mp4"},
        {"usage_stage", "dub"},
        {"usage_segment_id", ""},
        {"usage_run_id", 7},
        {"usage_video_id", 12.5},
        {"strategy", "auto"}},
       {{"usage_video_id", "12.5"},
        {"usage_run_id", "7"},
        {"usage_stage", "dub"},
        {"usage_video_name", "clip.mp4"},
        {"usage_video_duration_sec", 0}}},
      {{{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_segment_id", 3}, {"usage_video_duration_sec", nullptr},
        {"usage_video_name", false}},
       {{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_segment_id", "3"}, {"usage_stage", "tts"}}},
  };
  for (const Case& c : cases) {
    // Comparing the dumped text makes the order of the members count and tells "7" from 7.
    EXPECT_EQ(json::dumps(usage_request_payload(c.extra)), json::dumps(c.expected)) << c.extra;
  }
}

TEST(ProxyReply, QuotaMessageFromTheDetail) {
  const std::string fallback("当前套餐的算子已用完。你可以升级套餐、或购买算子包");
  struct Case {
    std::string detail;
    std::string message;
  };
  // The minutes are appended whenever they are a number, 0 included, and keep their written form:
  // 3.0 stays "3.0". Null adds nothing. An empty error text, JSON cut off in the middle, an array
  // and plain text all lead to the fallback message instead of an exception.
  const Case cases[] = {
      {R"({"code":"QUOTA_EXCEEDED","error":"Plan used up"})", "Plan used up"},
      {R"({"code":"QUOTA_EXCEEDED","error":"Plan used up","estimatedRemainingMinutes":12.5})",
       "Plan used up（剩余约 12.5 分钟）"},
      {R"({"code":"QUOTA_EXCEEDED","error":"","estimatedRemainingMinutes":0})", fallback + "（剩余约 0 分钟）"},
      {R"({"code":"QUOTA_EXCEEDED","estimatedRemainingMinutes":null})", fallback},
      {R"({"code":"QUOTA_EXCEEDED","estimatedRemainingMinutes":3.0})", fallback + "（剩余约 3.0 分钟）"},
      {R"({"code":"QUOTA_EXCEEDED","error":"cut off here)", fallback},
      {R"(["QUOTA_EXCEEDED"])", fallback},
      {"QUOTA_EXCEEDED", fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_quota_message(c.detail), c.message) << c.detail;
}

TEST(ProxyReply, TemporaryNameReplacesOnlyTheFinalExtension) {
  EXPECT_EQ(temporary_path("/o/dub_3.wav", "_indextts2_tmp.mp3"), "/o/dub_3_indextts2_tmp.mp3");
  EXPECT_EQ(temporary_path("/o/takes.wav.d/dub.wav", "_vclone_tmp.mp3"), "/o/takes.wav.d/dub_vclone_tmp.mp3");
  EXPECT_EQ(temporary_path("/o/DUB.WAV", "_elevenlabs_tmp.mp3"), "/o/DUB_elevenlabs_tmp.mp3");
  // With no extension to replace, the suffix is simply appended.
  EXPECT_EQ(temporary_path("dub", "_vclone_tmp.mp3"), "dub_vclone_tmp.mp3");
}

TEST(ProxyReply, Mp3BecomesA24kMonoWav) {
  testing::TempDir dir;
  const std::string mp3 = dir.write("a.mp3", TtsProxyFake::mp3().body).string();
  const std::string wav = (dir / "a.wav").string();
  ASSERT_TRUE(convert_mp3_to_wav(mp3, wav));
  sound::Info info = sound::info(wav);
  EXPECT_EQ(info.samplerate, 24000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  // The tolerance of 0.05 s is 1200 frames at 24 kHz; it leaves room for the padding that MP3
  // coding adds around the sound.
  EXPECT_NEAR(static_cast<double>(info.frames) / 24000, 0.5, 0.05);

  const std::string tiny = dir.write("tiny.mp3", TtsProxyFake::mp3_of_almost_no_audio().body).string();
  // FFmpeg succeeds here, but the WAV is too small to count, so the answer is false. The junk file
  // below makes FFmpeg itself fail, which is reported by an exception instead.
  EXPECT_FALSE(convert_mp3_to_wav(tiny, (dir / "tiny.wav").string()));

  const std::string junk = dir.write("junk.mp3", TtsProxyFake::garbage(2000).body).string();
  EXPECT_THROW(convert_mp3_to_wav(junk, (dir / "junk.wav").string()), proc::ExitError);
  // A failed conversion leaves nothing under the final name, and an old
  // complete file there stays as it was.
  EXPECT_FALSE(std::filesystem::exists(dir / "tiny.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir / "junk.wav"));
  const std::string before = files::read_all(wav);
  // The same two failures again, this time aimed at the finished a.wav, whose bytes must not
  // change.
  EXPECT_THROW(convert_mp3_to_wav(junk, wav), proc::ExitError);
  EXPECT_FALSE(convert_mp3_to_wav(tiny, wav));
  EXPECT_EQ(files::read_all(wav), before);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // rfind with position 0 asks whether the name starts with ".qvn-", the mark of a temporary.
    // The count below also catches a leftover under another name.
    EXPECT_EQ(e.path().filename().string().rfind(".qvn-", 0), std::string::npos) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 4u);  // the three MP3s and a.wav
}

}  // namespace
}  // namespace qvn::tts
