/*
 * Drives run_asr from label check and engine choice through audio preparation and upload to the
 * returned JSON, with local servers in place of the recognition services. DirectRun sends audio to
 * a loopback server with one fixed reply, so what differs between runs shows in the request body,
 * the cache folders and the console. The Chinese test uses the fixture's fake cloud with scripted
 * replies instead. Program paths, engine hooks and the separator come in through AsrSeams, while
 * folders and switches travel in AsrOptions.
 */
#include "asr/recognition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "asr/engine_test_util.h"
#include "asr/language_map.h"
#include "asr/recognition_audio.h"
#include "testing/console_capture.h"
#include "testing/media.h"

namespace qvn::asr {
namespace {

namespace fs = std::filesystem;
using testing::FakeRecognitionCloud;
using testing::Reply;
using testing::read_file;

const std::string kNoFfmpeg = "/nonexistent/ffmpeg";

TEST(RunAsr, EngineChoice) {
  // Each row holds the requested engine, the language label and the expected choice. In these rows
  // a Chinese label gives tavro whatever its case, unless the request is exactly "deepgram";
  // "Deepgram" does not count. For the other labels even a request for tavro ends at deepgram.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"auto", "English", "deepgram"},
      {"tavro", "English", "deepgram"},
      {"anything", "Spanish (Latin America)", "deepgram"},
      {"auto", "Chinese (Mandarin, Mainland)", "tavro"},
      {"deepgram", "Chinese (Mandarin, Mainland)", "deepgram"},
      {"Deepgram", "Chinese (Cantonese, Hong Kong)", "tavro"},
      {"", "CHINESE", "tavro"},
  };
  for (const auto& [engine, language, chosen] : cases) EXPECT_EQ(choose_engine(engine, language), chosen) << engine << language;
}

TEST(RunAsr, RefusesBadLabelsBeforeAnything) {
  testing::TempDir dir;
  // A label has to be a string that matches exactly: a number, null, a different case and a
  // trailing space are all refused.
  for (const json::Json& label : {json::Json(42), json::Json(nullptr), json::Json("english"), json::Json("English "),
                                  json::Json("chinese (mandarin, mainland)")}) {
    AsrOptions options;
    options.language = label;
    options.output_dir = (dir / "out").string();
    testing::ConsoleCapture capture;
    try {
      run_asr((dir / "v.mp4").string(), options);
      ADD_FAILURE() << label;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), std::string(ASR_SOURCE_LANGUAGE_ERROR));
    }
    // Silence on the console and no output folder mean that the refusal comes before the dispatch
    // message and before that directory is created.
    EXPECT_EQ(capture.out(), "");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// Deepgram reached directly (no session) through a loopback edge server.
struct DirectRun : test::EngineFixture {
  testing::FakeHttpServer edge;
  AsrSeams seams_for_asr;
  DirectRun() {
    session.set_token("");
    env.set("DEEPGRAM_PROXY_URL", edge.url("/"));
    env.set("QVN_CACHE_DIR", (dir / "runtime-cache").string());
    // The reply is the same whatever audio arrives, so a correct cue list does not show which file
    // was sent; the tests compare request bodies for that.
    edge.set_default("POST", "/v1/listen", Reply::json(FakeRecognitionCloud::deepgram_reply({{"Hi.", 0.25, 0.75}})));
    seams_for_asr.ffmpeg_exe = "ffmpeg";
    seams_for_asr.engine = seams;
  }
  AsrOptions english(std::optional<std::string> output_dir = std::nullopt) {
    AsrOptions o;
    o.language = "English";
    o.output_dir = std::move(output_dir);
    return o;
  }
};

const char* kHi = R"([{"start": 0.25, "end": 0.75, "text": "Hi.", "speaker": null}])";

TEST(RunAsr, VideoAudioIsExtractedOnceAndSent) {
  DirectRun f;
  const fs::path video = f.dir / "clip.mov";
  fs::copy_file(testing::video_with_audio(), video);
  testing::ConsoleCapture capture;
  EXPECT_EQ(json::dumps(run_asr(video.string(), f.english((f.dir / "job").string()), f.seams_for_asr)), kHi);
  // With an output folder, the extracted audio sits in its .cache subfolder under a name derived
  // from the video's path.
  const fs::path extracted = f.dir / "job" / ".cache" / extraction_cache_name(video.string());
  EXPECT_EQ(f.edge.last_request().body, read_file(extracted));
  const auto lines = capture.texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "🤖 Dispatching ASR to engine: deepgram (language: English)"),
            lines.end());

  // Again, without an output folder: the runtime cache folder, a new entry.
  EXPECT_EQ(json::dumps(run_asr(video.string(), f.english(), f.seams_for_asr)), kHi);
  EXPECT_TRUE(fs::exists(f.dir / "runtime-cache" / extraction_cache_name(video.string())));
  // A third run finds it and starts no FFmpeg.
  f.seams_for_asr.ffmpeg_exe = kNoFfmpeg;
  EXPECT_EQ(json::dumps(run_asr(video.string(), f.english(), f.seams_for_asr)), kHi);

  // An audio file is passed on unextracted; a WAV goes as its AAC copy.
  const std::string m4a = f.dir.write("voice.M4A", std::string(3000, 'm')).string();
  // FFmpeg is still the missing program here and the bytes are no real audio, so the call succeeds
  // only because the file is sent as it is. The upper-case extension is recognised too.
  run_asr(m4a, f.english(), f.seams_for_asr);
  EXPECT_EQ(f.edge.last_request().body, std::string(3000, 'm'));
  f.seams_for_asr.ffmpeg_exe = "ffmpeg";
  run_asr(testing::wav_tone().string(), f.english(), f.seams_for_asr);
  // An MP4 file carries the box type ftyp in bytes 4 to 7, where a WAV file has its RIFF size, so
  // the body must be the converted copy.
  EXPECT_EQ(f.edge.last_request().body.substr(4, 4), "ftyp");
}

TEST(RunAsr, VocalSeparation) {
  const std::string tone = read_file(testing::wav_tone());
  struct Case {
    std::string what;
    // Called with the case's own DirectRun, because the file has to be created in a temporary
    // folder that does not exist until the case runs.
    std::function<std::string(DirectRun&)> input;  // the audio to recognise
    bool separate;
    std::function<json::Json(const std::string&, const std::string&, bool)> separator;  // empty: the real one
    std::string outcome;  // "list", "wrapped" or the error
  };
  // Builds a fake separator that writes the tone as its stems and reports their paths. The tone is
  // captured by reference and therefore has to outlive the cases.
  auto stems = [&tone](bool with_instrumental) {
    return [&tone, with_instrumental](const std::string& input, const std::string& dir, bool use_gpu) {
      EXPECT_FALSE(use_gpu);
      EXPECT_TRUE(fs::exists(input));
      json::Json r = {{"vocals", (fs::path(dir) / "vocals.wav").string()}, {"device", "CPU"}};
      std::ofstream(fs::path(dir) / "vocals.wav", std::ios::binary) << tone;
      if (with_instrumental) {
        std::ofstream(fs::path(dir) / "instrumental.wav", std::ios::binary) << tone;
        r["instrumental"] = (fs::path(dir) / "instrumental.wav").string();
      }
      return r;
    };
  };
  // Files of exactly MIN_AUDIO_SIZE bytes are accepted, so the limit is inclusive, while 5000
  // bytes fall below it. The limit applies after a failed separation: the same 5000 bytes pass
  // when none was requested.
  const std::vector<Case> cases = {
      {"the separation fails: the original audio is recognised",
       [](DirectRun& f) { return f.dir.write("a.m4a", std::string(MIN_AUDIO_SIZE, 'o')).string(); }, true, nullptr,
       "list"},
      {"the separation fails and the audio is missing", [](DirectRun& f) { return (f.dir / "gone.m4a").string(); },
       true, nullptr, "音频文件无效或已损坏（路径: {dir}/gone.m4a，大小: 文件不存在 字节）。 请重新选择视频文件后重试。"},
      {"the separation fails and the audio is too short",
       [](DirectRun& f) { return f.dir.write("short.m4a", std::string(5000, 'o')).string(); }, true, nullptr,
       "音频文件无效或已损坏（路径: {dir}/short.m4a，大小: 5000 字节）。 请重新选择视频文件后重试。"},
      {"no separation: no size check",
       [](DirectRun& f) { return f.dir.write("short.m4a", std::string(5000, 'o')).string(); }, false, nullptr,
       "list"},
      {"stems with an instrumental track",
       [](DirectRun& f) { return f.dir.write("a.m4a", std::string(MIN_AUDIO_SIZE, 'o')).string(); }, true,
       stems(true), "wrapped"},
      {"stems without one", [](DirectRun& f) { return f.dir.write("a.m4a", std::string(MIN_AUDIO_SIZE, 'o')).string(); },
       true, stems(false), "list"},
  };
  for (const Case& c : cases) {
    // A new fixture per case starts with a request count of zero, which the error cases rely on.
    DirectRun f;
    f.seams_for_asr.separate = c.separator;
    AsrOptions options = f.english((f.dir / "job").string());
    options.kwargs = {{"vocal_separation", c.separate}, {"vocal_sep_gpu", false}};
    const std::string input = c.input(f);
    testing::ConsoleCapture capture;
    json::Json result;
    std::string error;
    // A list case that throws still fails below, because result stays null.
    try {
      result = run_asr(input, options, f.seams_for_asr);
    } catch (const std::exception& e) {
      error = e.what();
    }
    const auto lines = capture.texts();
    auto printed = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    if (c.outcome == "list") {
      EXPECT_EQ(json::dumps(result), kHi) << c.what;
    } else if (c.outcome == "wrapped") {
      const std::string cache = (f.dir / "job" / ".cache").string();
      // An instrumental track turns the plain cue list into an object that holds the list under
      // segments, next to the paths of both stems and of the input.
      EXPECT_EQ(json::dumps(result), std::string(R"({"segments": )") + kHi + R"(, "bgm_path": ")" + cache +
                                         R"(/instrumental.wav", "vocals_path": ")" + cache +
                                         R"(/vocals.wav", "original_audio_path": ")" + input + R"("})")
          << c.what;
      EXPECT_EQ(f.edge.last_request().body.substr(4, 4), "ftyp") << "the vocals go as their AAC copy";
    } else {
      std::string expected = c.outcome;
      // The 5 is the length of the placeholder {dir}, which each error text has to contain:
      // replace throws when find returns npos.
      expected.replace(expected.find("{dir}"), 5, f.dir.path().string());
      EXPECT_EQ(error, expected) << c.what;
      EXPECT_EQ(f.edge.request_count(), 0u) << c.what;
    }
    if (c.separate && !c.separator) {
      // The real separation fails on these files (or on this build's unpinned model).
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("⚠️ 人声分离失败，使用原始音频继续: ");
      })) << c.what;
    }
    if (c.separator) {
      EXPECT_TRUE(printed("🎵 人声分离完成，使用纯人声进行转录")) << c.what;
    }
    // Without separated vocals the input's own bytes are uploaded. The list case with a separator
    // is left out, since there the run announces that it transcribes the vocals.
    if (c.outcome == "list" && c.separator == nullptr) {
      EXPECT_EQ(f.edge.last_request().body, read_file(input));
    }
  }
}

TEST(RunAsr, ChineseGoesToTheVendorEngine) {
  test::EngineFixture f;
  f.env.set("DEEPGRAM_PROXY_URL", std::nullopt);
  const fs::path video = f.dir / "clip.flv";
  fs::copy_file(testing::video_with_audio(), video);
  AsrSeams seams;
  seams.ffmpeg_exe = "ffmpeg";
  seams.engine = f.seams;
  AsrOptions options;  // the default label: Mandarin
  options.output_dir = (f.dir / "job").string();
  options.keywords = "ignored here";

  // Without a token: the engine's own error, after the audio was prepared.
  try {
    run_asr(video.string(), options, seams);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "auth_token is required for Tavro ASR.");
  }
  EXPECT_TRUE(fs::exists(f.dir / "job" / ".cache" / extraction_cache_name(video.string())));

  // Two unfinished states precede the result, so the engine has to keep polling until the third
  // reply.
  f.fake.script_tavro({FakeRecognitionCloud::running(), FakeRecognitionCloud::running(),
                       FakeRecognitionCloud::succeeded(FakeRecognitionCloud::sample_utterances())});
  options.diarize = false;
  options.kwargs = {{"token", "T"}, {"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_segment_id", "s"}};
  testing::ConsoleCapture capture;
  const json::Json cues = run_asr(video.string(), options, seams);
  ASSERT_EQ(cues.size(), 2u);
  // The speakers come through although diarize is false: the flag goes out in the request, and the
  // labels in the reply are kept.
  EXPECT_EQ(cues[0]["speaker"], 1);
  EXPECT_EQ(cues[1]["speaker"], 2);
  const json::Json body = f.fake.requests_to(FakeRecognitionCloud::SUBMIT_PATH).at(0).json();
  // Takes the body from the format key to its end, so the order of the trailing fields is checked
  // too. usage_segment_id was supplied but is absent from them, and usage_stage was added on the
  // way.
  EXPECT_EQ(json::dumps(body).substr(json::dumps(body).find("\"format\"")),
            R"("format": "m4a", "diarize": false, "usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr"})");
  const auto lines = capture.texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "🤖 Dispatching ASR to engine: tavro (language: Chinese (Mandarin, Mainland))"),
            lines.end());

  // "deepgram" forces the gateway for a Chinese label.
  options.engine = "deepgram";
  EXPECT_EQ(json::dumps(run_asr(video.string(), options, seams)),
            R"([{"start": 0.5, "end": 1.25, "text": "Hello there.", "speaker": null}])");
  EXPECT_NE(f.fake.requests_to(FakeRecognitionCloud::GATEWAY_PATH).at(0).query_string.find("language=zh-CN"),
            std::string::npos);
}

}  // namespace
}  // namespace qvn::asr
