/*
 * Runs run_tts against a fake proxy and checks what was sent, written and printed. The tests start
 * from the fixture's cue, change the members they are about, then read the request bodies, the
 * files under dir and the captured console text. The fake keeps its calls from case to case, so
 * checks inside a loop that nothing was sent compare the count from before with the one after. The
 * path rule is tested alone at the end, without the fixture.
 */
#include "tts/single_synthesis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/sound_file.h"
#include "testing/tts_proxy_fake.h"
#include "tts/errors.h"
#include "tts/tts_test_util.h"

namespace qvn::tts {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::TtsProxyFake;

// cue only fills in a request and creates no file. seconds becomes the length of the clip that
// run_tts cuts, and the default output makes that clip out/dub_3_ref.wav.
class SingleSynthesis : public test::ProxyTest {
 protected:
  // A cue cut from the source at 1 s.
  TtsRequest cue(std::optional<std::string> service, double seconds, const std::string& output = "out/dub_3.wav") {
    TtsRequest r;
    r.text = "Hello there";
    r.output_path = (dir / output).string();
    r.service = std::move(service);
    r.language = "English";
    r.start = 1.0;
    r.duration = seconds;
    r.original_video_path = test::source_audio().string();
    return r;
  }
};

TEST_F(SingleSynthesis, TheAliasChoosesTheProviderAndTheLanguageOnlyGatesIt) {
  struct Case {
    std::optional<std::string> service;
    std::string language;
    std::string_view base;  // empty: refused before any clip or request
    std::string line;
    Json model;  // ElevenLabs model asked for (null: none)
  };
  // An unknown alias and no alias print the same refusal, which shows that both end at IndexTTS2.
  // " VC " reaches the voice-clone service despite its spaces and capitals. The last two rows have
  // an empty language, which must pass as English.
  const Case cases[] = {
      {"vclone",
       "Spanish",
       {},
       "❌ VClone does not support this target language. Use the premium tier instead.\n",
       nullptr},
      {std::nullopt, "Japanese", {}, "❌ IndexTTS2 only supports Chinese and English target languages.\n", nullptr},
      {"no-such-alias", "Japanese", {}, "❌ IndexTTS2 only supports Chinese and English target languages.\n", nullptr},
      {" VC ", "Japanese", TtsProxyFake::VCLONE, "", nullptr},
      {"eleven_v3", "French", TtsProxyFake::ELEVENLABS, "", "eleven_v3"},
      {"elevenlabs", "", TtsProxyFake::ELEVENLABS, "", nullptr},
      {std::nullopt, "", TtsProxyFake::INDEXTTS2, "", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service.value_or("null") + " / " + c.language);
    // Each case writes to a folder of its own, whose existence shows whether this case got as far
    // as cutting a clip. n is advanced here: the first case uses c0, and the checks below
    // therefore say n - 1.
    const std::string out = "c" + std::to_string(n++) + "/dub.wav";
    TtsRequest r = cue(c.service, 6.0, out);
    r.language = c.language;
    const std::size_t before = fake.calls().size();
    console.clear();
    const bool ok = run_tts(r, seams);
    EXPECT_EQ(ok, !c.base.empty());
    if (c.base.empty()) {
      EXPECT_EQ(console.out(), c.line);
      EXPECT_EQ(fake.calls().size(), before);
      EXPECT_FALSE(fs::exists(dir / ("c" + std::to_string(n - 1)))) << "no clip is cut";
      continue;
    }
    auto calls = fake.calls(c.base);
    ASSERT_FALSE(calls.empty());
    const Json body = calls.back().body();
    EXPECT_EQ(body["language"], c.language.empty() ? "English" : c.language);
    EXPECT_EQ(body.value("model_id", Json()), c.model);
    EXPECT_GT(fs::file_size(dir / out), 1000u);
    EXPECT_TRUE(fs::exists(dir / ("c" + std::to_string(n - 1)) / "dub_ref.wav"));
  }
}

TEST_F(SingleSynthesis, AFixedReferenceMustBeAFileOverAThousandBytesAndThenWinsWithNoTranscript) {
  // Three ways to fail: exactly 1000 bytes where more are needed, no file, and a folder. A try
  // block instead of EXPECT_THROW lets the message be compared too.
  for (const std::string& bad : {file("fixed-1000.wav", 1000), (dir / "missing.wav").string(), dir.path().string()}) {
    TtsRequest r = cue(std::nullopt, 6.0);
    r.fixed_reference_audio = bad;
    try {
      run_tts(r, seams);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const FixedReferenceAudioInvalidError& e) {
      EXPECT_EQ(std::string(e.what()), FIXED_REFERENCE_AUDIO_INVALID_ERROR);
    }
  }
  EXPECT_TRUE(fake.calls().empty());

  // 1001 bytes is the smallest size accepted. The override exists and is larger, yet the body must
  // carry the fixed file's bytes, and the prompt text must not be sent with them.
  const std::string fixed = file("fixed.wav", 1001);
  const std::string override_ref = file("speaker.wav", 5000);
  TtsRequest r = cue(std::nullopt, 6.0);
  r.fixed_reference_audio = fixed;
  r.extra = Json{{"ref_audio_override", override_ref}, {"prompt_text", "what the reference says"}};
  ASSERT_TRUE(run_tts(r, seams));
  const Json body = fake.calls(TtsProxyFake::INDEXTTS2).back().body();
  EXPECT_EQ(body["ref_audio_wav_base64"], crypto::base64_encode(std::string(1001, 'w')));
  EXPECT_FALSE(body.contains("prompt_text"));
  EXPECT_FALSE(body.contains("prompt_wav_base64"));
  EXPECT_FALSE(fs::exists(dir / "out" / "dub_3_ref.wav")) << "no clip is cut";
}

TEST_F(SingleSynthesis, TheCuesOwnClipAndItsTranscriptFallBackInOrder) {
  struct Case {
    Json extra;
    std::string transcript;
  };
  // prompt_text wins when filled, an empty one gives way to reference_text, and with neither the
  // cue's own text "Hello there" is used.
  const Case cases[] = {
      {Json{{"prompt_text", "prompt"}, {"reference_text", "reference"}}, "prompt"},
      {Json{{"prompt_text", ""}, {"reference_text", "reference"}}, "reference"},
      {Json{{"prompt_text", nullptr}}, "Hello there"},
  };
  for (const Case& c : cases) {
    TtsRequest r = cue(std::nullopt, 6.0);
    r.extra = c.extra;
    r.extra["ref_audio_override"] = (dir / "gone.wav").string();  // missing: the clip is cut instead
    r.extra["voice_cache_key"] = "spkA_1";
    r.extra["usage_video_id"] = "v";
    r.extra["usage_run_id"] = "run";
    r.extra["usage_segment_id"] = "run:segment:3";
    ASSERT_TRUE(run_tts(r, seams));
    const Json body = fake.calls(TtsProxyFake::INDEXTTS2).back().body();
    EXPECT_EQ(body["prompt_text"], c.transcript);
    EXPECT_FALSE(body.contains("voice_cache_key"));  // only the voice-clone service takes one
    EXPECT_FALSE(body.contains("ref_audio_override"));
    EXPECT_EQ(body["usage_segment_id"], "run:segment:3");
  }
  // The rows share one output path, so this is the clip of the last run. Comparing its bytes with
  // the body shows that the cut file is what was sent; its 6 s show that it was not lengthened.
  const fs::path clip = dir / "out" / "dub_3_ref.wav";
  EXPECT_NEAR(sound::duration_seconds(clip.string()), 6.0, 0.001);
  EXPECT_EQ(fake.calls(TtsProxyFake::INDEXTTS2).back().body()["ref_audio_wav_base64"],
            crypto::base64_encode(testing::read_file(clip)));

  // Too short a clip is lengthened to 0.3 s for the providers that accept repetition.
  TtsRequest tiny = cue(std::nullopt, 0.2, "tiny/dub_1.wav");
  ASSERT_TRUE(run_tts(tiny, seams));
  EXPECT_NEAR(sound::duration_seconds((dir / "tiny" / "dub_1_ref.wav").string()), 0.3, 0.02);

  // start 0 cuts a clip; no start or no duration cuts none and the client has no reference.
  TtsRequest at_zero = cue(std::nullopt, 2.0, "zero/dub_0.wav");
  at_zero.start = 0;
  EXPECT_TRUE(run_tts(at_zero, seams));
  console.clear();
  const std::size_t before = fake.calls().size();
  // Without a clip run_tts still calls the client, and the printed line is the client's own
  // refusal, made before a request goes out.
  TtsRequest no_start = cue(std::nullopt, 2.0, "none/dub_0.wav");
  no_start.start = nullptr;
  EXPECT_FALSE(run_tts(no_start, seams));
  EXPECT_EQ(console.out(), "❌ IndexTTS2 requires a reference audio clip.\n");
  EXPECT_EQ(fake.calls().size(), before);
}

TEST_F(SingleSynthesis, VoiceCloneNeedsFiveSecondsOfTheCuesOwnSpeechBeforeAnyRequest) {
  struct Case {
    double seconds;
    bool refused;
    std::string shown;
  };
  // The gate adds 0.01 s before comparing with 5: 4.97 becomes 4.98 and is refused although it
  // prints as 5.0, while 4.995 becomes 5.005 and passes.
  const Case cases[] = {{3.2, true, "3.2"}, {4.97, true, "5.0"}, {4.995, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    for (bool raise : {true, false}) {
      // The flag matters only for refusals, so the accepted length is run once, with raise true.
      if (!c.refused && !raise) continue;
      const std::size_t before = fake.calls().size();
      console.clear();
      TtsRequest r = cue("vclone", c.seconds);
      r.raise_reference_too_short_after_retry = raise;
      r.extra["voice_cache_key"] = "spk1_abc";
      if (!c.refused) {
        EXPECT_TRUE(run_tts(r, seams));
        EXPECT_EQ(fake.calls(TtsProxyFake::VCLONE).back().body()["voice_cache_key"], "spk1_abc");
        continue;
      }
      const std::string line =
          "[VClone] cue has only " + c.shown + "s real reference speech; skipping a deterministic provider rejection\n";
      // The line is printed before the choice between throwing and returning false, so the console
      // check below holds for both.
      if (raise) {
        try {
          run_tts(r, seams);
          ADD_FAILURE() << "no error";
        } catch (const ReferenceRejectedTooShortAfterRetryError& e) {
          EXPECT_EQ(std::string(e.what()), "real reference duration " + c.shown + "s is below 5.0s");
        }
      } else {
        EXPECT_FALSE(run_tts(r, seams));
      }
      EXPECT_EQ(console.out(), line);
      EXPECT_EQ(fake.calls().size(), before);
    }
  }
}

TEST_F(SingleSynthesis, AnUpstreamTooShortRefusalSaysWhoseReferenceFailed) {
  const std::string fixed = file("fixed.wav", 2000);
  const std::string override_ref = file("speaker.wav", 2000);
  enum class Expect { FixedRejected, Base, AfterRetry, False };
  struct Case {
    const char* name;
    std::function<void(TtsRequest&)> setup;
    Expect expect;
  };
  // The missing override is the subtle row: the refused clip is the one cut from the cue, but the
  // caller did offer a reference, so the error comes out unconverted and no cue-local line is
  // printed.
  const Case cases[] = {
      {"fixed", [&](TtsRequest& r) { r.fixed_reference_audio = fixed; }, Expect::FixedRejected},
      {"override", [&](TtsRequest& r) { r.extra["ref_audio_override"] = override_ref; }, Expect::Base},
      {"missing override", [&](TtsRequest& r) { r.extra["ref_audio_override"] = (dir / "gone.wav").string(); },
       Expect::Base},
      {"own clip", [](TtsRequest&) {}, Expect::AfterRetry},
      {"own clip, no raise", [](TtsRequest& r) { r.raise_reference_too_short_after_retry = false; }, Expect::False},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One refusal is queued per row; a second request within a row would show in the count after
    // the loop.
    fake.enqueue(TtsProxyFake::VCLONE, TtsProxyFake::too_short(400, true));
    TtsRequest r = cue("vclone", 6.0);
    r.raise_reference_too_short_after_retry = true;
    // Runs after the flag is set, so that the last row can switch it off.
    c.setup(r);
    console.clear();
    Expect got = Expect::False;
    try {
      EXPECT_FALSE(run_tts(r, seams));
    } catch (const FixedReferenceAudioRejectedError& e) {
      got = Expect::FixedRejected;
      EXPECT_NE(std::string(e.what()).find("参考音频有效人声不足"), std::string::npos) << "the upstream detail";
      EXPECT_TRUE(e.cause());
    } catch (const ReferenceRejectedTooShortAfterRetryError& e) {
      got = Expect::AfterRetry;
      EXPECT_TRUE(e.cause());
    } catch (const ReferenceRejectedTooShortError&) {
      got = Expect::Base;
    }
    EXPECT_EQ(got, c.expect);
    // The cue-local line is expected whether the refusal is then thrown or returned as false, but
    // not for a fixed or offered reference.
    const bool own_clip = c.expect == Expect::AfterRetry || c.expect == Expect::False;
    EXPECT_EQ(console.out().find("[VClone] cue-local reference rejected as too short; identical/repeated audio will "
                                 "not be retried.\n") != std::string::npos,
              own_clip);
  }
  EXPECT_EQ(fake.calls(TtsProxyFake::VCLONE).size(), std::size(cases)) << "a refusal is never retried";

  // A quota error must leave run_tts as it is, ahead of the handler that turns other exceptions
  // into false.
  fake.enqueue(TtsProxyFake::INDEXTTS2, TtsProxyFake::quota(Json("套餐已用完"), std::nullopt));
  EXPECT_THROW(run_tts(cue(std::nullopt, 6.0), seams), QuotaExceededError);
}

TEST_F(SingleSynthesis, TheOutputFolderIsMadeBeforeTheClipIsCutBesideIt) {
  // Two folder levels are missing here, so making just the last one would not be enough.
  TtsRequest r = cue(std::nullopt, 6.0, "new/deeper/dub_7.wav");
  ASSERT_TRUE(run_tts(r, seams));
  EXPECT_TRUE(fs::exists(dir / "new/deeper/dub_7_ref.wav"));
  EXPECT_GT(fs::file_size(dir / "new/deeper/dub_7.wav"), 1000u);

  // A folder that cannot be made is a logged failure, not an error.
  dir.write("blocked", "a file");
  console.clear();
  // The file named blocked stands where the folder should go. rfind with position 0 tests for the
  // prefix alone, as the rest of the message comes from the caught exception.
  EXPECT_FALSE(run_tts(cue(std::nullopt, 6.0, "blocked/dub_1.wav"), seams));
  EXPECT_EQ(console.out().rfind("[TTS] run_tts exception: ", 0), 0u) << console.out();
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(CueReferencePath, ReplacesTheExtensionsInTheFileNameOnly) {
  // Each match in the name is replaced, so a.wav.wav gets the suffix twice. A name with neither
  // extension has it appended, which keeps the clip from overwriting the output. The folder
  // takes.wav.d must come through untouched.
  const std::pair<std::string, std::string> cases[] = {
      {"/p/dub_3.wav", "/p/dub_3_ref.wav"},
      {"dub.mp3", "dub_ref.wav"},
      {"/p/takes.wav.d/dub_1.wav", "/p/takes.wav.d/dub_1_ref.wav"},
      {"/p/a.wav.wav", "/p/a_ref.wav_ref.wav"},
      {"/p/dub.ogg", "/p/dub.ogg_ref.wav"},
  };
  for (const auto& [out, clip] : cases) EXPECT_EQ(cue_reference_path(out), clip) << out;
}

}  // namespace
}  // namespace qvn::tts
