/*
 * Runs the three clients against a fake proxy and checks the file they leave, the request they
 * send, the lines they print and the exceptions they raise. A test queues replies on the fake,
 * calls a client and compares; with nothing queued the fake answers with a usable MP3. The fixture
 * supplies a fake clock, a short time-out and a fresh folder with a reference clip. Console output
 * and the request log build up within a test, so loops clear them or count from a remembered size.
 */
#include "tts/clients.h"

#include <sndfile.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/sound_file.h"
#include "testing/console_capture.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tts_proxy_fake.h"
#include "tts/errors.h"

namespace qvn::tts {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::Reply;
using testing::TtsProxyFake;

// Lets one test body run for several clients. The base selects the provider's route on the fake,
// both for queueing replies and for reading back requests.
struct ClientUnderTest {
  std::string name;  // as in its messages
  std::string_view base;
  std::function<bool(const SynthesisCall&, const ClientSeams&)> run;
  std::string temp_suffix;
};

// The order is relied on: tests pick clients by position 0, 1 and 2, and the missing-clip lines
// are listed in the same order. The vector is static, so references to its elements stay valid
// between calls.
const std::vector<ClientUnderTest>& all_clients() {
  static const std::vector<ClientUnderTest> clients = {
      {"IndexTTS2", TtsProxyFake::INDEXTTS2, run_indextts2_tts, "_indextts2_tmp.mp3"},
      {"ElevenLabs", TtsProxyFake::ELEVENLABS, run_elevenlabs_tts, "_elevenlabs_tmp.mp3"},
      {"VClone", TtsProxyFake::VCLONE, run_vclone_tts, "_vclone_tmp.mp3"},
  };
  return clients;
}

// Records the pauses it is asked for, and takes no time.
struct PauseRecorder : FakeClock {
  std::vector<double> pauses;
  void sleep(double seconds) override {
    pauses.push_back(seconds);
    FakeClock::sleep(seconds);
  }
};

// The seams hold plain pointers to the cloud and the clock, so both must live as long as a client
// may run. Members are destroyed in reverse order, which ends the cloud before the fake that made
// it.
class ProxyClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unconfigured proxy would otherwise fall back to a developer's environment.
    for (const char* key : {"INDEXTTS2_BASE_URL", "ELEVENLABS_BASE_URL", "VCLONE_BASE_URL"}) env.set(key, std::nullopt);
    cloud = fake.cloud("user-token");
    seams.cloud = cloud.get();
    seams.clock = &clock;
    // Replaces the providers' 600 and 900 seconds, so a hanging request fails the test soon.
    seams.timeout_seconds = 5;
    reference = (dir / "ref.wav").string();
    fs::copy_file(testing::wav_tone(), reference);
  }

  // Returns a fresh call each time, so a change made for one case does not leak into the next. The
  // output subfolder is not created here; the client has to make it. The text mixes Chinese and
  // ASCII so that the escaping of the request body can be checked.
  SynthesisCall call(const std::string& output_name = "out/dub_3.wav") const {
    SynthesisCall c;
    c.text = "你好, world";
    c.output_path = (dir / output_name).string();
    c.prompt_audio_path = reference;
    c.language = "Chinese";
    return c;
  }

  // Nothing but the cue's WAV (and the reference) is left behind.
  void expect_no_temporaries(const SynthesisCall& c, const ClientUnderTest& client) const {
    // Rebuilds the temporary name from the output's stem: dub_3.wav with "_vclone_tmp.mp3" gives
    // dub_3_vclone_tmp.mp3.
    fs::path out(c.output_path);
    EXPECT_FALSE(fs::exists(out.parent_path() / (out.stem().string() + client.temp_suffix))) << client.name;
  }

  testing::ScopedEnv env;
  TtsProxyFake fake;
  std::unique_ptr<runtime::CloudManager> cloud;
  PauseRecorder clock;
  ClientSeams seams;
  testing::TempDir dir;
  std::string reference;
  testing::ConsoleCapture console;
};

TEST_F(ProxyClients, Mp3ReplyBecomesTheCueWav) {
  for (const ClientUnderTest& client : all_clients()) {
    SynthesisCall c = call();
    // The clients share one output path here. Without the removal, a WAV left by the previous
    // client could satisfy the checks for the next.
    fs::remove(c.output_path);
    ASSERT_TRUE(client.run(c, seams)) << client.name << console.out();
    sound::Info info = sound::info(c.output_path);
    EXPECT_EQ(info.samplerate, 24000);
    EXPECT_EQ(info.channels, 1);
    // The format value combines container and sample type; the mask leaves only the sample type to
    // compare.
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    expect_no_temporaries(c, client);
    auto calls = fake.calls(client.base);
    ASSERT_EQ(calls.size(), 1u) << client.name;
    EXPECT_EQ(calls[0].request.path, std::string(client.base) + "/generate");
    EXPECT_EQ(calls[0].authorization(), "Bearer user-token");
    EXPECT_EQ(calls[0].request.header("Content-Type"), "application/json");
  }
  // A successful run prints nothing, whichever client was used.
  EXPECT_EQ(console.out(), "");
}

// Each case lists the exact member names in order, so an extra, a missing or a moved member fails
// the test.
TEST_F(ProxyClients, BodyMembersInOrder) {
  const std::string b64 = crypto::base64_encode(testing::read_file(reference));
  // "speaker" is no usage member and is absent from the expected names, which shows that other
  // extras are not sent. The expected order also differs from the order given here, and
  // usage_stage appears without being given.
  const Json usage = {{"usage_run_id", "r"}, {"usage_video_id", "v"}, {"speaker", "A"}};
  const std::vector<std::string> common = {"target_text", "language", "target_lang", "ref_audio_wav_base64",
                                           "ref_audio_wav_format"};
  const std::vector<std::string> usage_keys = {"usage_video_id", "usage_run_id", "usage_stage"};
  const std::vector<std::string> prompt_keys = {"prompt_wav_base64", "prompt_wav_format", "prompt_text"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> index_extras = {"max_generate_length", "temperature", "cfg_value"};
  struct Case {
    const ClientUnderTest& client;
    std::optional<std::string> prompt_text;
    std::optional<std::string> model_id;
    Json voice_cache_key;
    Json extra;
    std::vector<std::string> keys;
  };
  // std::tie keeps references, so these names refer to the elements of the shared vector. The
  // address comparison further down depends on that.
  const auto& [index, eleven, vclone] = std::tie(all_clients()[0], all_clients()[1], all_clients()[2]);
  // Several rows set values a client must ignore, such as a model id for IndexTTS2 and VClone or a
  // cache key of 7 for IndexTTS2. Others use an empty transcript, an empty model id and the falsy
  // keys 0 and "", which must send no member.
  const Case cases[] = {
      {index, "the reference words", "m", 7, usage, join({common, index_extras, usage_keys, prompt_keys})},
      {index, "", std::nullopt, nullptr, Json::object(), join({common, index_extras})},
      {eleven, "the reference words", "eleven_v3", nullptr, usage, join({common, usage_keys, prompt_keys, {"model_id"}})},
      {eleven, std::nullopt, "", nullptr, Json::object(), common},
      {vclone, "the reference words", "m", 42, usage, join({common, usage_keys, {"voice_cache_key"}})},
      {vclone, std::nullopt, std::nullopt, 0, usage, join({common, usage_keys})},
      {vclone, std::nullopt, std::nullopt, "", Json::object(), common},
  };
  for (const Case& k : cases) {
    SynthesisCall c = call();
    c.prompt_text = k.prompt_text;
    c.model_id = k.model_id;
    c.voice_cache_key = k.voice_cache_key;
    c.extra = k.extra;
    fake.server().clear_requests();
    // The number of calls before the run is also the position of the call the run adds, so
    // at(before) fetches this case's request.
    std::size_t before = fake.calls(k.client.base).size();
    ASSERT_TRUE(k.client.run(c, seams)) << k.client.name << console.out();
    TtsProxyFake::Call sent = fake.calls(k.client.base).at(before);
    EXPECT_EQ(sent.keys(), k.keys) << k.client.name << " " << sent.request.body.substr(0, 200);
    Json body = sent.body();
    EXPECT_EQ(body["target_text"], "你好, world");
    EXPECT_EQ(body["language"], "Chinese");
    EXPECT_EQ(body["target_lang"], "Chinese");
    EXPECT_EQ(body["ref_audio_wav_base64"], b64);
    EXPECT_EQ(body["ref_audio_wav_format"], "wav");
    if (body.contains("prompt_wav_base64")) {
      EXPECT_EQ(body["prompt_wav_base64"], b64);
      EXPECT_EQ(body["prompt_text"], "the reference words");
    }
    if (body.contains("usage_stage")) {
      EXPECT_EQ(body["usage_stage"], "tts");
    }
    if (body.contains("voice_cache_key")) {
      EXPECT_EQ(body["voice_cache_key"], "42");
    }
    if (body.contains("model_id")) {
      EXPECT_EQ(body["model_id"], "eleven_v3");
    }
    // Python's JSON text: ASCII only, floats keep their ".0".
    const std::string& raw = sent.request.body;
    // Checked on the raw text, because parsing would turn the escapes back into characters and
    // hide the difference.
    EXPECT_NE(raw.find(R"("target_text": "\u4f60\u597d, world")"), std::string::npos) << raw.substr(0, 80);
    // Only IndexTTS2 sends these numbers, so the rows of the other clients skip the check.
    if (&k.client == &index) {
      EXPECT_NE(raw.find(R"("max_generate_length": 2000, "temperature": 1.0, "cfg_value": 2.0)"), std::string::npos);
    }
  }
}

TEST_F(ProxyClients, FailureStatusesAreReportedWithTheirDetail) {
  // The é takes two bytes, so the first 500 characters are 501 bytes, which is the length the
  // expected detail is cut to. A client that cut at 500 bytes would split the é and fail.
  const std::string long_detail = std::string(499, 'x') + "é" + "TAIL";  // 500 characters end with the é
  struct Case {
    Reply reply;
    std::string status;
    std::string detail;
  };
  // A 201 counts as a failure because only 200 is accepted. The invalid byte 0xFF must come out as
  // the replacement character, and a 402 without the quota marker must be reported like the rest
  // and not raised.
  const Case cases[] = {
      {TtsProxyFake::failure(201, "created"), "201", "created"},
      {TtsProxyFake::failure(400, "bad \xff input"), "400", "bad \xEF\xBF\xBD input"},
      {TtsProxyFake::failure(401, "no session"), "401", "no session"},
      {TtsProxyFake::payment_required(), "402", R"({"code": "PAYMENT_REQUIRED", "error": "billing account on hold"})"},
      {TtsProxyFake::failure(500, long_detail), "500", long_detail.substr(0, 501)},
      {TtsProxyFake::failure(503, ""), "503", ""},
  };
  // VClone is left out because it would retry the 500 and 503 rows; its retries have a test of
  // their own.
  for (const ClientUnderTest& client : {all_clients()[0], all_clients()[1]}) {
    for (const Case& k : cases) {
      fake.enqueue(client.base, k.reply);
      console.clear();
      std::size_t before = fake.calls(client.base).size();
      EXPECT_FALSE(client.run(call(), seams));
      EXPECT_EQ(console.out(), "❌ " + client.name + " generate failed (" + k.status + "): " + k.detail + "\n");
      EXPECT_EQ(fake.calls(client.base).size(), before + 1) << "no retry";
    }
  }
}

TEST_F(ProxyClients, QuotaRefusalRaisesTheUserText) {
  for (const ClientUnderTest& client : all_clients()) {
    // The fake is given a message and 3 remaining minutes; the client must join them into one
    // text, used for both the exception and the printed line.
    fake.enqueue(client.base, TtsProxyFake::quota(Json("Plan used up"), Json(3)));
    console.clear();
    try {
      client.run(call(), seams);
      // Reached only if the client returned instead of throwing.
      ADD_FAILURE() << client.name << " returned";
    } catch (const QuotaExceededError& e) {
      EXPECT_STREQ(e.what(), "Plan used up（剩余约 3 分钟）");
    }
    EXPECT_EQ(console.out(), "[QUOTA_EXCEEDED] Plan used up（剩余约 3 分钟）\n");
    // The quota line has to be flushed as well as printed. Ordinary failure lines are not held to
    // this.
    EXPECT_GE(console.flushes(), 1u);
  }
  // The marker past the first 500 characters is not seen.
  Reply late = TtsProxyFake::failure(402, std::string(500, ' ') + "QUOTA_EXCEEDED");
  fake.enqueue(TtsProxyFake::INDEXTTS2, late);
  // The 500 spaces fill the kept detail, so the marker is cut off and the call returns false
  // instead of throwing.
  EXPECT_FALSE(run_indextts2_tts(call(), seams));
}

TEST_F(ProxyClients, StreamSizeAndConversionGuards) {
  struct Case {
    Reply reply;
    bool ok;
    std::string line;  // after "❌ IndexTTS2 "
  };
  // The pair 1000 and 1001 sits on both sides of the size limit. The next two failures are large
  // enough to pass it and end differently: with almost no audio the converter reports false, while
  // garbage makes it throw, so the printed lines differ. The cut-off reply stands for a transfer
  // that breaks midway.
  const Case cases[] = {
      {TtsProxyFake::mp3_of_size(1000), false, "returned empty audio stream."},
      {TtsProxyFake::failure(200, ""), false, "returned empty audio stream."},
      {TtsProxyFake::mp3_of_size(1001), true, ""},
      {TtsProxyFake::mp3_of_almost_no_audio(), false, "MP3→WAV conversion failed."},
      {TtsProxyFake::garbage(1500), false, "Exception: ffmpeg returned non-zero exit status"},
      {TtsProxyFake::cut_off(2000), false, "Exception: "},
      {TtsProxyFake::slow_drip(1500, 0.05), true, ""},
  };
  // One client is enough, because the guards are in run_client, which the three share.
  const ClientUnderTest& client = all_clients()[0];
  for (const Case& k : cases) {
    fake.enqueue(client.base, k.reply);
    console.clear();
    SynthesisCall c = call();
    EXPECT_EQ(client.run(c, seams), k.ok) << k.line << console.out();
    if (k.ok) {
      EXPECT_EQ(console.out(), "");
    } else {
      // Searching backwards from position 0 tests for a prefix, so the rest of an exception text,
      // which can vary, is not compared.
      EXPECT_EQ(console.out().rfind("❌ IndexTTS2 " + k.line, 0), 0u) << console.out();
    }
    expect_no_temporaries(c, client);
  }
}

TEST_F(ProxyClients, TransportFailuresAreReportedNotRaised) {
  // A stall longer than the (injected) read time-out, then a closed port.
  Reply stall = TtsProxyFake::mp3();
  // The reply begins and then stalls, so the client meets a read time-out and not a refused
  // connection.
  stall.stall_after = 100;
  fake.enqueue(TtsProxyFake::VCLONE, stall);
  ClientSeams quick = seams;
  // Short enough for the stall to run into it quickly. It is set on a copy, so the fixture's own
  // seams keep their 5 seconds.
  quick.timeout_seconds = 0.3;
  EXPECT_FALSE(run_vclone_tts(call(), quick));
  EXPECT_NE(console.out().find("❌ VClone Exception: Read timed out"), std::string::npos) << console.out();
  // The retry loop reacts to statuses only. A transport error is an exception and leaves the loop
  // at once, so no pause is recorded.
  EXPECT_TRUE(clock.pauses.empty()) << "transport errors are not retried";

  // Only the IndexTTS2 address is given, yet the loop expects a transport failure from all three
  // clients. The other two must therefore take their address from it; otherwise they would print
  // the "not configured" line.
  auto closed = fake.cloud("t", Json{{"INDEXTTS2_BASE_URL", TtsProxyFake::closed_port_url() + "/indextts2"}});
  ClientSeams refused = seams;
  refused.cloud = closed.get();
  for (const ClientUnderTest& client : all_clients()) {
    console.clear();
    EXPECT_FALSE(client.run(call(), refused));
    EXPECT_EQ(console.out().rfind("❌ " + client.name + " Exception: ", 0), 0u) << console.out();
  }
  // The single request is the stalled one; calls to the closed port never reach the fake.
  EXPECT_EQ(fake.calls(TtsProxyFake::VCLONE).size(), 1u);
}

// Covers the two early returns. Neither may send a request or create the output folder.
TEST_F(ProxyClients, NoRequestWithoutReferenceOrProxy) {
  auto unconfigured = fake.cloud("t", Json::object());
  ClientSeams none = seams;
  none.cloud = unconfigured.get();
  const std::vector<std::string> missing_lines = {
      "❌ IndexTTS2 requires a reference audio clip.", "❌ ElevenLabs requires a per-segment reference audio clip.",
      "❌ VClone requires a reference audio clip."};
  // The position pairs a client with its own missing-clip line, so both lists must keep the same
  // order.
  for (std::size_t i = 0; i < all_clients().size(); ++i) {
    const ClientUnderTest& client = all_clients()[i];
    // The clip is unset, then empty, then a path where no file exists; the three must print the
    // same line.
    for (const std::optional<std::string>& ref :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>((dir / "gone.wav").string())}) {
      SynthesisCall c = call("missing/dub.wav");
      c.prompt_audio_path = ref;
      console.clear();
      EXPECT_FALSE(client.run(c, seams));
      EXPECT_EQ(console.out(), missing_lines[i] + "\n");
    }
    SynthesisCall c = call("missing/dub.wav");
    console.clear();
    EXPECT_FALSE(client.run(c, none));
    EXPECT_EQ(console.out(), "❌ " + client.name + " proxy URL not configured (login required).\n");
  }
  // Shows that both checks come before the folder is created. Moving create_directories above them
  // would fail here.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fake.calls().empty());

  // A folder passes the existence check and fails when read.
  SynthesisCall c = call();
  // The clip check asks only whether the path exists. The read then fails inside the guarded part,
  // so the client prints the error and returns false.
  c.prompt_audio_path = dir.path().string();
  console.clear();
  EXPECT_FALSE(run_elevenlabs_tts(c, seams));
  EXPECT_NE(console.out().find("❌ ElevenLabs Exception: [Errno 21] Is a directory"), std::string::npos) << console.out();

  // The output folder is made outside the guarded part: its failure is raised.
  testing::TempDir other;
  // A regular file stands where the output folder's parent should be, so the folder cannot be
  // created.
  other.write("file", "x");
  SynthesisCall blocked = call();
  blocked.output_path = (other / "file" / "dub.wav").string();
  EXPECT_THROW(run_indextts2_tts(blocked, seams), fs::filesystem_error);
}

TEST_F(ProxyClients, OutputNamesThatOnlyLookLikeWav) {
  // The first name has ".wav" inside a folder name as well, the second has an upper-case
  // extension. A temporary name made by a plain search and replace of ".wav" would go wrong on
  // these.
  for (const char* name : {"takes.wav.d/dub_1.wav", "UPPER/DUB_2.WAV"}) {
    SynthesisCall c = call(name);
    ASSERT_TRUE(run_vclone_tts(c, seams)) << name << console.out();
    EXPECT_EQ(sound::info(c.output_path).samplerate, 24000);
    // Lists the whole folder, so a leftover file under an unexpected name is caught too.
    EXPECT_EQ(testing::names_in(fs::path(c.output_path).parent_path()),
              std::vector<std::string>{fs::path(c.output_path).filename().string()});
  }
}

// Checks result, request count, pauses and printed lines together, since a wrong loop bound may
// show in only one of them.
TEST_F(ProxyClients, VCloneRetriesTransientStatusesWithPauses) {
  struct Case {
    std::vector<Reply> replies;
    bool ok;
    std::size_t requests;
    std::vector<double> pauses;
    std::string last_line;
  };
  // The first row succeeds on the last permitted attempt; the second uses them up, and its final
  // failure is followed by no pause. In the third, a 400 ends the retries early. In the last row
  // "too short" lies past the 500 kept characters, so it is an ordinary failure and not a raised
  // refusal.
  const Case cases[] = {
      {{TtsProxyFake::failure(503, "busy"), TtsProxyFake::failure(503, "busy"), TtsProxyFake::mp3()}, true, 3, {1.2, 2.4},
       "❌ VClone generate failed (503), retrying 2/3: busy"},
      {{TtsProxyFake::failure(503, "busy"), TtsProxyFake::failure(429, "slow"), TtsProxyFake::failure(530, "gone")},
       false, 3, {1.2, 2.4}, "❌ VClone generate failed (530): gone"},
      {{TtsProxyFake::failure(408, "t"), TtsProxyFake::failure(400, "bad")}, false, 2, {1.2},
       "❌ VClone generate failed (400): bad"},
      {{TtsProxyFake::failure(401, "who")}, false, 1, {}, "❌ VClone generate failed (401): who"},
      {{TtsProxyFake::payment_required()}, false, 1, {},
       R"(❌ VClone generate failed (402): {"code": "PAYMENT_REQUIRED", "error": "billing account on hold"})"},
      {{TtsProxyFake::failure(400, std::string(500, '.') + "too short")}, false, 1, {},
       "❌ VClone generate failed (400): " + std::string(500, '.')},
  };
  for (const Case& k : cases) {
    for (const Reply& r : k.replies) fake.enqueue(TtsProxyFake::VCLONE, r);
    clock.pauses.clear();
    console.clear();
    std::size_t before = fake.calls(TtsProxyFake::VCLONE).size();
    EXPECT_EQ(run_vclone_tts(call(), seams), k.ok) << console.out();
    EXPECT_EQ(fake.calls(TtsProxyFake::VCLONE).size() - before, k.requests);
    // Exact comparison of doubles works here: 1.2 * 2 only changes the exponent, so it equals the
    // literal 2.4.
    EXPECT_EQ(clock.pauses, k.pauses);
    std::vector<std::string> lines = console.texts();
    // Removes the entries that are only a line break, so the count below covers messages alone.
    std::erase(lines, "\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), k.last_line);
    // One line per retry, plus the final failure line when the call fails: two for the first row,
    // three for the second.
    EXPECT_EQ(lines.size(), k.pauses.size() + (k.ok ? 0 : 1));
  }
}

TEST_F(ProxyClients, VCloneRaisesRefusalsAtOnce) {
  struct Case {
    Reply reply;
    std::string detail;
  };
  // The 500 and 503 rows carry statuses that would otherwise be retried. The 402 row has no quota
  // marker and is matched by its text, in capitals.
  const Case cases[] = {
      {TtsProxyFake::too_short(500), R"({"code": "VCLONE_REFERENCE_TOO_SHORT", "detail": "Reference Audio Duration is too short"})"},
      {TtsProxyFake::too_short(503, true), R"({"code": "VCLONE_REFERENCE_TOO_SHORT", "detail": "参考音频有效人声不足，请更换参考"})"},
      {TtsProxyFake::failure(402, "Audio TOO SHORT"), "Audio TOO SHORT"},
  };
  for (const Case& k : cases) {
    fake.enqueue(TtsProxyFake::VCLONE, k.reply);
    clock.pauses.clear();
    console.clear();
    std::size_t before = fake.calls(TtsProxyFake::VCLONE).size();
    try {
      run_vclone_tts(call(), seams);
      // Reached only if no exception was thrown; a returned false is not enough, as the caller
      // needs the refusal to rebuild the clip.
      ADD_FAILURE() << "no refusal for " << k.detail;
    } catch (const ReferenceRejectedTooShortError& e) {
      EXPECT_EQ(e.what(), k.detail);
    }
    EXPECT_EQ(fake.calls(TtsProxyFake::VCLONE).size(), before + 1);
    // Together with the single request above, this shows that the refusal is recognised before the
    // retry check.
    EXPECT_TRUE(clock.pauses.empty());
    EXPECT_EQ(console.out(), "[VClone] reference rejected as too short by upstream: " + k.detail + "\n");
  }
  // IndexTTS2 does not read the markers.
  fake.enqueue(TtsProxyFake::INDEXTTS2, TtsProxyFake::too_short(500));
  // The same reply must give a plain false here, because only the voice clone raises this refusal.
  EXPECT_FALSE(run_indextts2_tts(call(), seams));

  // A quota refusal on the second attempt ends the retries.
  fake.enqueue(TtsProxyFake::VCLONE, TtsProxyFake::failure(502, "gateway"));
  // The 502 uses the first attempt and leads to a retry. The quota reply then has neither message
  // nor minutes, and must still be raised as a quota error.
  fake.enqueue(TtsProxyFake::VCLONE, TtsProxyFake::quota(std::nullopt, std::nullopt));
  EXPECT_THROW(run_vclone_tts(call(), seams), QuotaExceededError);
}

}  // namespace
}  // namespace qvn::tts
