/*
 * Runs single cues and whole batches against a fake HTTP server, cutting reference clips from a
 * copy of a sample video with the real media tools. The tests look at what the service was sent,
 * what the output file holds and which files remain in the folder afterwards. Batch tests also
 * capture the console, because the record and progress lines are part of the contract. Queued
 * replies serve single requests; the default reply answers the rest.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local_providers/local_test_util.h"
#include "local_providers/workflows.h"
#include "runtime/media_probe.h"
#include "testing/backend_run.h"
#include "testing/console_capture.h"

namespace qvn::local_providers {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace test;

class LocalTts : public ::testing::Test {
 protected:
  // The default reply lets a test send as many requests as it likes without queueing. The video is
  // copied into the temporary folder, so the shared sample stays untouched.
  void SetUp() override {
    fake_.set_default("POST", kTtsPath, wav_reply());
    video_ = dir_ / "source.mp4";
    fs::copy_file(testing::video_with_audio(), video_);
  }
  // A complete, valid request whose reference range is 0.5 s to 1.5 s of the video. Tests change
  // single fields of it, so a refusal can be traced to that one change.
  SingleTtsRequest cue(const std::string& output) const {
    SingleTtsRequest r;
    r.text = "Hola.";
    r.output_path = (dir_ / output).string();
    r.language = "Spanish";
    r.input_path = video_.string();
    r.start = 0.5;
    r.duration = 1.0;
    r.prompt_text = "the prompt";
    return r;
  }
  // The comparison is exact: a forgotten clip or temporary fails it just as a missing output does.
  void expect_no_leftovers(const fs::path& folder, const std::vector<std::string>& want) {
    EXPECT_EQ(testing::names_in(folder), want);
  }
  testing::FakeHttpServer fake_;
  testing::TempDir dir_;
  fs::path video_;
};

TEST_F(LocalTts, AClipCutAtTheCueIsSentUnderTheOutputsNameAndRemoved) {
  run_local_single_tts(config_for(fake_, "tts"), cue("out/dub_3.wav"));  // the folder is made first
  EXPECT_EQ(testing::read_file(dir_ / "out" / "dub_3.wav"), wav_bytes());
  expect_no_leftovers(dir_ / "out", {"dub_3.wav"});
  auto parts = parts_by_name(fake_.last_request());
  // The name comes from the output "dub_3.wav", not from whatever the clip was called on disk.
  EXPECT_EQ(parts["reference_audio"].filename.value_or(""), "dub_3_local_ref.wav");
  EXPECT_EQ(parts["reference_audio"].data.substr(0, 4), "RIFF");
  EXPECT_GT(parts["reference_audio"].data.size(), 1000u);
  EXPECT_EQ(parts["prompt_text"].data, "the prompt");
}

// The limit lies between 1000 bytes, refused, and 1001, accepted. The content is only repeated
// letters, so the size decides and the file is sent without being decoded.
TEST_F(LocalTts, AFixedReferenceMustBeOverAThousandBytesAndDropsThePrompt) {
  dir_.write("ref1000.wav", std::string(1000, 'r'));
  dir_.write("ref1001.wav", std::string(1001, 'r'));
  SingleTtsRequest r = cue("dub.wav");
  r.fixed_reference_audio = (dir_ / "ref1000.wav").string();
  EXPECT_EQ(failure_of([&] { run_local_single_tts(config_for(fake_, "tts"), r); }),
            "LOCAL_INPUT_INVALID 工程固定参考音频不存在或无效。");
  r.fixed_reference_audio = (dir_ / "ref1001.wav").string();
  r.start.reset();  // the range is not used
  run_local_single_tts(config_for(fake_, "tts"), r);
  auto parts = parts_by_name(fake_.last_request());
  EXPECT_EQ(parts["reference_audio"].filename.value_or(""), "ref1001.wav");
  // The lookup creates an empty entry for a part that was not sent, so this holds whether the
  // prompt is absent or blank.
  EXPECT_EQ(parts["prompt_text"].data, "");
  // A fixed reference belongs to the caller and must outlive the call, unlike a clip the call cut
  // for itself.
  EXPECT_TRUE(fs::exists(dir_ / "ref1001.wav"));
}

// Each case spoils one field of a valid cue. A duration of 0.0 counts as no range, the same as an
// absent one, whereas an unreadable video is an input error. No refusal may send a request or
// leave a file in the output folder.
TEST_F(LocalTts, RefusalsLeaveNothingBehind) {
  struct Case {
    std::function<void(SingleTtsRequest&)> change;
    std::string want;
  };
  const std::string no_range = "LOCAL_CAPABILITY_MISMATCH 本地克隆配音缺少参考音频范围。";
  const Case cases[] = {
      {[](SingleTtsRequest& r) { r.duration = 0.0; }, no_range},
      {[](SingleTtsRequest& r) { r.duration.reset(); }, no_range},
      {[](SingleTtsRequest& r) { r.start.reset(); }, no_range},
      {[](SingleTtsRequest& r) { r.input_path = ""; }, no_range},
      {[&](SingleTtsRequest& r) { r.input_path = (dir_ / "missing.mp4").string(); },
       "LOCAL_INPUT_INVALID 无法从原视频提取本地配音参考音频。"},
      {[](SingleTtsRequest& r) { r.text = "  "; }, "LOCAL_INPUT_INVALID 待配音文本不能为空。"},
  };
  for (const Case& c : cases) {
    SingleTtsRequest r = cue("job/dub.wav");
    c.change(r);
    EXPECT_EQ(failure_of([&] { run_local_single_tts(config_for(fake_, "tts"), r); }), c.want);
    expect_no_leftovers(dir_ / "job", {});
  }
  // A configuration read for the recognition service is handed to the synthesis call, which must
  // refuse it.
  std::istringstream asr(envelope(fake_, "asr"));
  EXPECT_EQ(failure_of([&] { run_local_single_tts(read_local_provider_config(asr, "asr"), cue("x/dub.wav")); }),
            "LOCAL_CAPABILITY_MISMATCH 本地 TTS 仅支持具备参考音频克隆能力的 QVN TTS v1 协议。");
  // The protocol is checked before the output folder is made, so a refused configuration leaves no
  // empty folder.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  // The count covers all the cases above, so blank text too is refused before anything is sent.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(LocalTts, AnotherFormatIsConvertedThroughTemporaries) {
  struct Case {
    std::string response_format;
    std::string output;
    std::string body;  // empty: the WAV
    bool converted;
    std::string codec;  // the output's first audio codec
  };
  // 24000 samples of two bytes each are 48000 bytes, which is one second of mono 16-bit audio.
  const std::string pcm(48000, '\0');  // one second of silence at 24 kHz
  // The first two rows need no conversion: the extension is compared without regard to case, and a
  // name without one takes the service's bytes as they come. Raw PCM has no header, so it is
  // converted even when the target is a WAV.
  const Case cases[] = {
      {"wav", "a.WAV", "", false, ""},
      {"mp3", "noext", "", false, ""},
      {"wav", "a.mp3", "", true, "mp3"},
      {"pcm", "a.wav", pcm, true, "pcm_s16le"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so the listing below can hold nothing but this case's output.
    testing::TempDir out;
    testing::Reply reply = wav_reply();
    if (!c.body.empty()) reply.body = c.body;
    fake_.enqueue("POST", kTtsPath, reply);
    SingleTtsRequest r = cue("x");
    r.output_path = (out / c.output).string();
    run_local_single_tts(config_for(fake_, "tts", R"("response_format": ")" + c.response_format + "\""), r);
    expect_no_leftovers(out.path(), {c.output});
    if (!c.converted) {
      // Equal bytes show that the reply was stored as received and not re-encoded.
      EXPECT_EQ(testing::read_file(out / c.output), reply.body) << c.output;
      continue;
    }
    const Json probe = runtime::probe_media((out / c.output).string());
    EXPECT_EQ(probe["streams"][0]["codec_name"], c.codec) << c.output;
    if (c.response_format == "pcm") {
      // Raw PCM carries no rate of its own. A wrong assumption would show here and in the length:
      // read at 48 kHz, the same bytes would last 0.5 s.
      EXPECT_EQ(probe["streams"][0]["sample_rate"], "24000");
      EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.0, 0.01);
    }
  }
  // Bytes FFmpeg cannot read: refused, and the old output stays.
  testing::TempDir out;
  // The existing file shows that the target is replaced only after a successful conversion.
  out.write("a.mp3", "OLD");
  testing::Reply junk = wav_reply();
  junk.body = "not audio at all";
  fake_.enqueue("POST", kTtsPath, junk);
  SingleTtsRequest r = cue("x");
  r.output_path = (out / "a.mp3").string();
  EXPECT_EQ(failure_of([&] { run_local_single_tts(config_for(fake_, "tts"), r); }),
            "LOCAL_RESPONSE_INVALID 本地语音服务返回的音频无法转换为目标格式。");
  expect_no_leftovers(out.path(), {"a.mp3"});
  EXPECT_EQ(testing::read_file(out / "a.mp3"), "OLD");
}

// The four outputs share the stem "dub", so clips named from the stem alone would be one path, and
// parallel cues could overwrite or delete each other's. The clips on disk must therefore differ,
// while the service still receives the same plain name for each.
TEST_F(LocalTts, CuesWhoseOutputsDifferOnlyInExtensionCutTheirOwnClips) {
  BatchTtsRequest batch;
  batch.output_dir = (dir_ / "voices").string();
  batch.input_path = video_.string();
  for (const char* ext : {"wav", "mp3", "flac", "ogg"}) {
    batch.tasks.push_back({{"text", "Hola."}, {"start", 0.2}, {"end", 1.2},
                           {"output_path", (dir_ / "voices" / (std::string("dub.") + ext)).string()}});
  }
  fake_.set_default("POST", kTtsPath, wav_reply(0.2));
  testing::ConsoleCapture capture;
  const Json records = run_local_batch_tts(config_for(fake_, "tts", R"("max_concurrency": 4)"), batch);
  for (const Json& r : records) EXPECT_EQ(r["success"], true) << r;
  expect_no_leftovers(dir_ / "voices", {"dub.flac", "dub.mp3", "dub.ogg", "dub.wav"});
  for (const auto& request : fake_.requests()) {
    EXPECT_EQ(parts_by_name(request)["reference_audio"].filename.value_or(""), "dub_local_ref.wav");
  }
  // Without overlapping requests a clash of clip names could go unnoticed, so the test insists
  // that some ran together.
  EXPECT_GT(fake_.peak_in_flight(), 1);
}

TEST_F(LocalTts, ABatchRunsOnThePoolAndStreamsOneRecordAndOnePercentPerCue) {
  BatchTtsRequest batch;
  batch.output_dir = (dir_ / "voices").string();
  batch.input_path = video_.string();
  // No output path is given, so the names follow the index. The last range starts at 0.6 s and
  // ends at 1.1 s.
  for (int i = 0; i < 7; ++i) batch.tasks.push_back({{"index", i}, {"text", "Hola."}, {"start", 0.1 * i}, {"duration", 0.5}});
  fake_.set_default("POST", kTtsPath, wav_reply(0.1));
  testing::ConsoleCapture capture;
  const Json records = run_local_batch_tts(config_for(fake_, "tts", R"("max_concurrency": 3)"), batch);
  // The peak must stay within max_concurrency but exceed one, which shows that the pool is both
  // bounded and really parallel.
  EXPECT_LE(fake_.peak_in_flight(), 3);
  EXPECT_GT(fake_.peak_in_flight(), 1);
  ASSERT_EQ(records.size(), 7u);
  // Records come back in task order, although cues on several threads may finish in another.
  for (int i = 0; i < 7; ++i) {
    const Json& r = records[i];
    EXPECT_EQ(r["index"], i);
    EXPECT_EQ(r["audio_path"], (dir_ / "voices" / ("dub_" + std::to_string(i) + ".wav")).string());
    // This is the length of the synthesised audio, about one second, and not the 0.5 s of the
    // reference range.
    EXPECT_NEAR(r["duration"].get<double>(), 1.0, 0.01);
  }
  expect_no_leftovers(dir_ / "voices",
                      {"dub_0.wav", "dub_1.wav", "dub_2.wav", "dub_3.wav", "dub_4.wav", "dub_5.wav", "dub_6.wav"});
  // Percentages are cut, not rounded: 2 of 7 is 28.57 and prints 28. They count finished cues, so
  // they rise evenly whichever cue ends first.
  EXPECT_EQ(testing::with_prefix(testing::output_lines(capture.out()), "[PROGRESS] "),
            (std::vector<std::string>{"[PROGRESS] 14", "[PROGRESS] 28", "[PROGRESS] 42", "[PROGRESS] 57",
                                      "[PROGRESS] 71", "[PROGRESS] 85", "[PROGRESS] 100"}));
  const auto lines = testing::output_lines(capture.out());
  ASSERT_EQ(lines.size(), 14u);
  // Seven cues give seven pairs of lines. A record must be followed directly by its progress line,
  // so threads may not interleave the two.
  for (std::size_t i = 0; i < 14; i += 2) {
    EXPECT_EQ(lines[i].rfind("[PARTIAL] {\"success\": true, \"index\": ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i + 1].rfind("[PROGRESS] ", 0), 0u) << lines[i + 1];
  }
}

TEST_F(LocalTts, TaskFieldsAndFailuresBecomeRecords) {
  dir_.write("fixed.wav", std::string(2000, 'f'));
  BatchTtsRequest batch;
  batch.output_dir = (dir_ / "voices").string();
  batch.input_path = video_.string();
  batch.progress_tag = "run-1";
  batch.fixed_reference_audio = (dir_ / "fixed.wav").string();
  batch.default_language = "Spanish";
  // The first task shows that an explicit null index wins over original_index. In the second,
  // "later" cannot be read, so no duration can be derived and the range counts as missing. In the
  // fourth a duration is given, so the bad start "soon" makes the entry itself invalid. The last
  // derives 1.5 - 0.5 = 1.0 s and takes its output name from "path".
  batch.tasks = Json::array({
      {{"index", nullptr}, {"original_index", 5}, {"text", "a"}},                              // fixed reference
      {{"original_index", 12}, {"text", "b"}, {"reference_source", "selected-original"}, {"start", 10},
       {"end", "later"}},                                                                        // no range
      42,                                                                                        // not an object
      {{"text", "c"}, {"reference_source", "selected-original"}, {"start", "soon"}, {"duration", 1}},
      {{"text", "d"}, {"reference_source", "selected-original"}, {"start", 0.5}, {"end", 1.5},
       {"prompt_text", "said"}, {"language", "French"}, {"path", (dir_ / "voices" / "named.wav").string()}},
  });
  testing::ConsoleCapture capture;
  const Json records = run_local_batch_tts(config_for(fake_, "tts"), batch);
  ASSERT_EQ(records.size(), 5u);
  const std::string voices = (dir_ / "voices").string();
  // The null index is written "None" in the file name but stays null in the record.
  EXPECT_EQ(json::dumps(records[0]), R"({"success": true, "index": null, "audio_path": ")" + voices +
                                         R"(/dub_None.wav", "duration": 1.0, "tag": "run-1"})");
  EXPECT_EQ(json::dumps(records[1]),
            R"({"index": 12, "success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": )"
            R"("LOCAL_CAPABILITY_MISMATCH", "error": "本地克隆配音缺少参考音频范围。", "tag": "run-1"})");
  // An entry that is not an object is reported by its position, 2, and its record carries no tag,
  // unlike the other failures.
  EXPECT_EQ(json::dumps(records[2]),
            R"({"success": false, "index": 2, "code": "LOCAL_INPUT_INVALID", "error_code": "LOCAL_INPUT_INVALID", )"
            R"("error": "配音条目格式无效。"})");
  EXPECT_EQ(json::dumps(records[3]),
            R"({"index": 3, "success": false, "code": "LOCAL_INPUT_INVALID", "error_code": "LOCAL_INPUT_INVALID", )"
            R"("error": "配音条目格式无效。", "tag": "run-1"})");
  EXPECT_EQ(records[4]["success"], true);
  EXPECT_EQ(records[4]["audio_path"], (dir_ / "voices" / "named.wav").string());

  // The fixed-reference cue sends the fixed file and no prompt; the
  // selected-original cue its own clip, prompt and language.
  std::vector<std::map<std::string, testing::MultipartPart>> sent;
  for (const auto& r : fake_.requests()) sent.push_back(parts_by_name(r));
  // Three of the five tasks fail before sending, so only the first and the last reach the service.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["reference_audio"].filename.value_or(""), "fixed.wav");
  EXPECT_EQ(sent[0]["prompt_text"].data, "");
  EXPECT_EQ(sent[0]["language"].data, "Spanish");
  EXPECT_EQ(sent[1]["reference_audio"].filename.value_or(""), "named_local_ref.wav");
  EXPECT_EQ(sent[1]["prompt_text"].data, "said");
  EXPECT_EQ(sent[1]["language"].data, "French");

  // Nothing to do prints nothing; a manifest that is no list is refused.
  testing::ConsoleCapture quiet;
  batch.tasks = Json::array();
  EXPECT_EQ(run_local_batch_tts(config_for(fake_, "tts"), batch), Json::array());
  batch.tasks = Json::object();
  EXPECT_EQ(failure_of([&] { run_local_batch_tts(config_for(fake_, "tts"), batch); }),
            "LOCAL_INPUT_INVALID 本地批量配音清单格式无效。");
  EXPECT_EQ(quiet.out(), "");
}

}  // namespace
}  // namespace qvn::local_providers
