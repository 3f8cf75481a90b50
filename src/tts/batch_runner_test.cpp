/*
 * Runs whole batches through run_batch_tts against a fake proxy, a recording clock and a captured
 * console, and calls the small pure helpers directly. A test builds its tasks, queues the proxy's
 * replies in the order the requests will arrive, runs the batch, then compares three views of it:
 * the results handed to the callback, the request bodies the proxy saw, and the console text. The
 * proxy, clock and console keep accumulating within a test, so a second run that checks console
 * text or waits clears that recorder first. With several workers the finishing order is open, so
 * such tests match results by index or as sets.
 */
#include "tts/batch_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/sound_file.h"
#include "base/text.h"
#include "tts/errors.h"
#include "tts/tts_service.h"
#include "tts/tts_test_util.h"

namespace qvn::tts {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::TtsProxyFake;

// Shared fixture: the base class supplies the temporary folder, console, clock, proxy and client
// seams; the helpers here build requests and read back what a run left in those recorders.
class BatchRunner : public test::ProxyTest {
 protected:
  // Gives a request that can cut references from a real source file and writes under the test's
  // own folder rather than the runner's default one. Tests then override single fields, so
  // whatever they leave alone keeps the defaults of BatchRequest, such as a batch size of 5.
  BatchRequest batch(Json tasks, std::optional<std::string> service = std::string("indextts2")) {
    BatchRequest r;
    r.tasks = std::move(tasks);
    r.input_path = test::source_audio().string();
    r.output_dir = (dir / "voices").string();
    r.service = std::move(service);
    return r;
  }
  // The callback runs on the calling thread, so appending needs no lock, and the vector order is
  // the order in which results were yielded. When the run throws, the collected results are lost
  // with the exception.
  std::vector<Json> run(const BatchRequest& r) {
    std::vector<Json> out;
    run_batch_tts(
        r, [&out](const Json& result) { out.push_back(result); }, seams);
    return out;
  }
  // The stream messages, each checked to be one result line and one percentage.
  std::vector<std::pair<Json, int>> stream() const {
    std::vector<std::pair<Json, int>> out;
    // The whole message has to match, so a result and its percentage must arrive in a single
    // write. Two separate writes could be interleaved with another worker's log line.
    static const std::regex shape("\\[PARTIAL\\] (\\{[^\\n]*\\})\\n\\[PROGRESS\\] (\\d+)\\n");
    for (const auto& m : console.messages()) {
      // Ordinary log messages are skipped, but one that carries a percentage without its result
      // line in front fails the test.
      if (m.text.rfind("[PARTIAL] ", 0) != 0) {
        EXPECT_EQ(m.text.find("[PROGRESS]"), std::string::npos) << m.text;
        continue;
      }
      std::smatch match;
      EXPECT_TRUE(std::regex_match(m.text, match, shape)) << m.text;
      // EXPECT_TRUE does not leave the function, so a message of the wrong shape is dropped here
      // before its empty capture groups reach the JSON parser and stoi.
      if (match.empty()) continue;
      EXPECT_EQ(match[1].str().find_first_of("\x80\xff"), std::string::npos) << "non-ASCII is escaped";
      out.push_back({json::parse(match[1].str()), std::stoi(match[2].str())});
    }
    return out;
  }
  // Keeps just the submission waits out of everything slept on the clock. Exact comparison of
  // doubles works because the runner sleeps for the constants themselves; a computed or jittered
  // spacing would vanish from this list.
  std::vector<double> staggers() const {
    std::vector<double> out;
    for (double s : clock.sleeps()) {
      if (s == STAGGER_SEC || s == VCLONE_STAGGER_SEC) out.push_back(s);
    }
    return out;
  }
  // A null index or speaker leaves the key out entirely, which is a different input from a key
  // holding null: a missing index can fall back to the task's position.
  static Json cue(Json index, double start, double duration, Json speaker = nullptr) {
    Json t = Json{{"text", "Line " + json::py_str(index)}, {"start", start}, {"duration", duration}};
    if (!index.is_null()) t["index"] = index;
    if (!speaker.is_null()) t["speaker"] = speaker;
    return t;
  }
  // Counts occurrences in the whole output, so a needle found twice on one line counts twice. The
  // needle may span a line break, which lets a caller pin the end of a line.
  int lines_containing(const std::string& needle) const {
    const std::string out = console.out();
    int n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
};

// Five cues cover the ways an index is found and a file is named, with one cue bound to fail, so
// that results, stream, files, log and waits can be checked for a single run.
TEST_F(BatchRunner, StreamsOneResultAndOnePercentagePerCueAsTheyFinish) {
  Json tasks = Json::array();
  tasks.push_back(cue(0, 1, 2));  // index 0 stays 0
  // A null index gives way to original_index, so this cue becomes 7 in the result and in its file
  // names. It also gives an end instead of a duration: 4.5 - 2 = 2.5 seconds.
  tasks.push_back(Json{{"original_index", 7}, {"index", nullptr}, {"start", 2}, {"end", 4.5}, {"text", "你好，世界"}});
  tasks.push_back(cue(2, 1, 2));
  tasks[2]["language"] = "Japanese";  // IndexTTS2 refuses it: a failure without a code
  tasks.push_back(cue(3, 3, 2));
  // A task's own output path replaces the dub_ name, and its folder does not exist yet, so the run
  // has to create it.
  tasks[3]["output_path"] = (dir / "配音" / "three.wav").string();
  tasks.push_back(Json{{"start", 5}, {"duration", 1}});  // no index: its position, 4
  BatchRequest r = batch(tasks);
  r.batch_size = 3;
  r.extra = Json{{"language", "Chinese"}, {"progress_tag", "job-1"}};
  const std::vector<Json> results = run(r);

  ASSERT_EQ(results.size(), 5u);
  const auto lines = stream();
  ASSERT_EQ(lines.size(), 5u);
  std::set<std::string> indexes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, results[i]) << "streamed and yielded in the same order";
    // Progress counts finished cues, not their positions: whichever cue ends first reports 20, the
    // next 40, up to 100.
    EXPECT_EQ(lines[i].second, progress_percent(i + 1, 5));
    EXPECT_EQ(results[i]["tag"], "job-1");
    indexes.insert(json::dumps(results[i]["index"]));
    const Json& res = results[i];
    if (res["success"] == true) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : res.items()) keys.push_back(k);
      // The order of the keys is part of the check, since the JSON object keeps the order of
      // insertion. A reader of the stream sees the keys in this order.
      EXPECT_EQ(keys, (std::vector<std::string>{"index", "audio_path", "success", "duration", "tag"}));
      EXPECT_NEAR(res["duration"].get<double>(), 0.5, 0.05);
      EXPECT_TRUE(res["duration"].is_number_float());
      EXPECT_GT(fs::file_size(res["audio_path"].get<std::string>()), 1000u);
    } else {
      // The failure is compared as text to show that no "code" key is present at all, not even
      // with a null value.
      EXPECT_EQ(json::dumps(res), R"({"success": false, "index": 2, "error": "Synthesis failed.", "tag": "job-1"})");
    }
  }
  EXPECT_EQ(indexes, (std::set<std::string>{"0", "7", "2", "3", "4"}));
  EXPECT_TRUE(fs::exists(dir / "voices" / "dub_0.wav"));
  EXPECT_TRUE(fs::exists(dir / "voices" / "dub_7.wav"));
  EXPECT_TRUE(fs::exists(dir / "voices" / "dub_7_ref.wav"));
  EXPECT_TRUE(fs::exists(dir / "voices" / "dub_4.wav"));
  EXPECT_TRUE(fs::exists(dir / "配音" / "three.wav"));
  EXPECT_NE(console.out().find("\\u914d\\u97f3"), std::string::npos) << "the stream escapes non-ASCII";

  const std::string out = console.out();
  EXPECT_NE(out.find("[BatchTTS] Starting 5 tasks with 3 concurrent workers...\n"), std::string::npos);
  EXPECT_NE(out.find("  task missing 'index', falling back to submit position 4\n"), std::string::npos);
  // The number in brackets is the position plus one while idx is the resolved index, so position 1
  // prints as 2/5 with idx=7. The next line shows a task's own language taking precedence over the
  // batch's.
  EXPECT_NE(out.find("Synthesizing [2/5] (idx=7): '你好，世界...' (Lang: Chinese)\n"), std::string::npos);
  EXPECT_NE(out.find("Synthesizing [3/5] (idx=2): 'Line 2...' (Lang: Japanese)\n"), std::string::npos);
  // 36 is the length of the expected line with its line break, so this also proves that nothing is
  // printed after the summary.
  EXPECT_EQ(out.substr(out.size() - 36), "[BatchTTS] Complete: 4/5 succeeded.\n");
  // A wait follows a submission unless that was the batch's last position: five cues, all
  // submitted to the pool, give four waits.
  EXPECT_EQ(staggers(), std::vector<double>(4, STAGGER_SEC));
  EXPECT_LE(fake.peak_in_flight(), 3);
}

TEST_F(BatchRunner, PercentagesTruncateAfterAFloatingPointDivision) {
  // 29 / 50 * 100 comes out just below 58 in doubles and truncates to 57; likewise 29 of 100 gives
  // 28. Multiplying first, or rounding, would give 58 and 29 and change the numbers on the stream.
  EXPECT_EQ(progress_percent(29, 50), 57);
  EXPECT_EQ(progress_percent(29, 100), 28);
  EXPECT_EQ(progress_percent(1, 3), 33);
  // Truncation must still leave a bar that does not move backwards and that ends on exactly 100,
  // which holds because done / total is exactly 1.0 for the last cue.
  for (std::size_t total = 1; total <= 300; ++total) {
    int last = 0;
    for (std::size_t done = 1; done <= total; ++done) {
      const int p = progress_percent(done, total);
      EXPECT_GE(p, last);
      last = p;
    }
    EXPECT_EQ(last, 100);
  }
  // A whole number of seconds keeps its ".0", so the duration stays a float for whoever parses the
  // line.
  EXPECT_EQ(stream_lines(Json{{"index", "é"}, {"duration", 2.0}}, 57),
            "[PARTIAL] {\"index\": \"\\u00e9\", \"duration\": 2.0}\n[PROGRESS] 57\n");
}

// Checks the pool size through the start lines it prints. The size is cut to the task count and to
// 10 before the voice-clone cap, so the first row reports a cap from 5, while a size of 1 prints
// no cap line.
TEST_F(BatchRunner, TheWorkerCountFollowsTheServiceTheSizeAndSerialMode) {
  struct Case {
    const char* service;
    std::int64_t batch_size;
    int tasks;
    bool serial;
    const char* language;  // of the last task ("" for the batch language)
    std::string lines;
  };
  // The serial rows separate the two conditions. "siliconflow" drops to one worker even with a
  // French task, because the name alone decides. "elevenlabs" does so when all its tasks are
  // English, but one French task brings back 3 workers. An unknown name gets no such treatment.
  const Case cases[] = {
      {"vclone", 5, 8, false, "",
       "[BatchTTS] VClone concurrency capped from 5 to 2.\n[BatchTTS] Starting 8 tasks with 2 concurrent workers...\n"},
      {"vclone", 1, 3, false, "", "[BatchTTS] Starting 3 tasks with 1 concurrent workers...\n"},
      {"indextts2", 5, 3, false, "", "[BatchTTS] Starting 3 tasks with 3 concurrent workers...\n"},
      {"indextts2", 0, 3, false, "", "[BatchTTS] Starting 3 tasks with 1 concurrent workers...\n"},
      {"indextts2", 50, 12, false, "", "[BatchTTS] Starting 12 tasks with 10 concurrent workers...\n"},
      {"siliconflow", 5, 3, true, "French", "[BatchTTS] Starting 3 tasks with 1 concurrent workers...\n"},
      {"elevenlabs", 5, 3, true, "", "[BatchTTS] Starting 3 tasks with 1 concurrent workers...\n"},
      {"elevenlabs", 5, 3, true, "French", "[BatchTTS] Starting 3 tasks with 3 concurrent workers...\n"},
      {"no-such-alias", 5, 3, true, "French", "[BatchTTS] Starting 3 tasks with 3 concurrent workers...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.batch_size) + (c.serial ? " serial" : ""));
    Json tasks = Json::array();
    // Without a span no clip is cut, so each cue fails at once without a request.
    for (int i = 0; i < c.tasks; ++i) tasks.push_back(Json{{"index", i}, {"text", "t"}});
    // Changing just the last task tests that every task's language is looked at; an empty string
    // leaves that task with the batch language, English.
    tasks.back()["language"] = c.language;
    BatchRequest r = batch(tasks, c.service);
    r.batch_size = c.batch_size;
    r.extra = Json{{"language", "English"}, {"force_serial_tts", c.serial}};
    console.clear();
    EXPECT_EQ(run(r).size(), static_cast<std::size_t>(c.tasks));
    std::string start_lines;
    for (const std::string& line : console.texts()) {
      // rfind with position 0 is a prefix test. The completion line shares the prefix and is left
      // out, so what remains is the optional cap line followed by the start line.
      if (line.rfind("[BatchTTS] ", 0) == 0 && line.find("Complete") == std::string::npos) start_lines += line + "\n";
    }
    EXPECT_EQ(start_lines, c.lines);
  }
  // Confirms that the cases above failed before reaching the proxy, so none of the counts depends
  // on its replies.
  EXPECT_TRUE(fake.calls().empty());

  // Below one worker the pool cannot exist: the run ends after its start line.
  BatchRequest negative = batch(Json::array({Json{{"index", 0}}}));
  // Zero is raised to one worker, but a negative size is not: the smaller of -1 and one task is
  // -1, and that value reaches both the start line and the exception.
  negative.batch_size = -1;
  console.clear();
  EXPECT_THROW(run(negative), std::invalid_argument);
  EXPECT_NE(console.out().find("[BatchTTS] Starting 1 tasks with -1 concurrent workers...\n"), std::string::npos);
}

// The fixed reference is checked before any folder, log line or request, so one bad file yields a
// failure for each task in input order, including the task that would have cloned its own audio.
TEST_F(BatchRunner, AnUnusableFixedReferenceFailsEveryTaskUpFrontInTaskOrder) {
  Json tasks = json::parse(R"([{"index": 5}, {"index": null, "original_index": 1}, {"original_index": 9},
                               {"text": "no index"}, {"index": 2, "reference_source": "selected-original"}])");
  BatchRequest r = batch(tasks);
  r.fixed_reference_audio = file("fixed.wav", 1000);
  r.extra = Json{{"progress_tag", "t"}};
  const std::vector<Json> results = run(r);
  ASSERT_EQ(results.size(), 5u);
  // This path reads the index more literally than synthesis does: a key holding null stays null
  // even with an original_index beside it. Without the key, original_index is used (9), then the
  // position (3).
  const std::vector<Json> indexes = {5, nullptr, 9, 3, 2};
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Exactly four keys are expected: although the request sets a progress tag, these early
    // failures carry none.
    EXPECT_EQ(json::dumps(results[i]), json::dumps(Json{{"success", false},
                                                        {"index", indexes[i]},
                                                        {"code", FIXED_REFERENCE_AUDIO_INVALID_CODE},
                                                        {"error", FIXED_REFERENCE_AUDIO_INVALID_ERROR}}));
  }
  // These failures reach the callback but not the stream, so no result or percentage line appears
  // on the console.
  EXPECT_EQ(console.out(), "");
  EXPECT_TRUE(fake.calls().empty());

  // 1001 bytes pass; a batch where every cue clones its own audio never looks at it.
  r.fixed_reference_audio = file("fixed-ok.wav", 1001);
  // The tasks have no span and can still fail for other reasons, so the assertion is limited to
  // the code of the size check.
  EXPECT_NE(run(r)[0].value("code", Json()), FIXED_REFERENCE_AUDIO_INVALID_CODE);
  BatchRequest own = batch(
      Json::array({Json{{"index", 1}, {"start", 1}, {"duration", 2}, {"reference_source", "selected-original"}}}));
  // The path points to a file that does not exist; success shows that it was not opened.
  own.fixed_reference_audio = (dir / "gone.wav").string();
  EXPECT_EQ(run(own)[0]["success"], true);

  // Nothing at all for no tasks, not even the folder.
  console.clear();
  BatchRequest none = batch(Json::array());
  none.output_dir = (dir / "never").string();
  EXPECT_TRUE(run(none).empty());
  EXPECT_EQ(console.out(), "");
  EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST_F(BatchRunner, OnVoiceCloneTheLeaderOfARefusedFixedReferenceBlocksItsGroup) {
  // The leader is the first cue that does not clone its own audio: position 1.
  Json tasks = Json::array({cue(10, 1, 6), cue(11, 2, 6), cue(12, 3, 6), cue(13, 4, 6)});
  // This cue leaves the fixed group, so the group's leader is position 1, and cue 10 must survive
  // the refusal.
  tasks[0]["reference_source"] = "selected-original";
  BatchRequest r = batch(tasks, "vclone");
  r.fixed_reference_audio = file("fixed.wav", 4000);
  // A single refusal is enough to hit the right cue: the leader runs alone before the pool starts,
  // so it takes the first queued reply.
  fake.enqueue(TtsProxyFake::VCLONE, TtsProxyFake::too_short(422));
  const std::vector<Json> results = run(r);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["index"], 11);
  EXPECT_EQ(results[0]["code"], FIXED_REFERENCE_AUDIO_REJECTED_CODE);
  int blocked = 0;
  // Behind the leader the pool's finishing order is open, so the remaining results are told apart
  // by index.
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (results[i]["index"] == 10) {
      EXPECT_EQ(results[i]["success"], true) << "its own audio is not the refused reference";
      continue;
    }
    ++blocked;
    EXPECT_EQ(json::dumps(results[i]), json::dumps(Json{{"success", false},
                                                        {"index", results[i]["index"]},
                                                        {"code", FIXED_REFERENCE_AUDIO_REJECTED_CODE},
                                                        {"error", FIXED_REFERENCE_AUDIO_REJECTED_ERROR}}));
  }
  EXPECT_EQ(blocked, 2);
  const auto calls = fake.calls(TtsProxyFake::VCLONE);
  ASSERT_EQ(calls.size(), 2u) << "one request for the whole fixed group";
  // The first request is the leader's and carries a key that cues with the same reference would
  // share. The second comes from cue 10, whose own clip serves no other cue and is sent without a
  // key.
  const std::string fixed_key = calls[0].body()["voice_cache_key"].get<std::string>();
  EXPECT_TRUE(std::regex_match(fixed_key, std::regex("fixed_[0-9a-f]{10}"))) << fixed_key;
  EXPECT_FALSE(calls[1].body().contains("voice_cache_key"));
  EXPECT_EQ(lines_containing("Synthesizing ["), 2) << "blocked cues print no start line";
  // Positions 0, 2 and 3 are submitted; the leader's position is skipped without a wait.
  EXPECT_EQ(staggers(), std::vector<double>(2, VCLONE_STAGGER_SEC));

  // A leader in the last position: a wait follows each of the three others.
  clock.clear();
  Json last = Json::array({cue(0, 1, 6), cue(1, 1, 6), cue(2, 1, 6), cue(3, 1, 6)});
  for (int i = 0; i < 3; ++i) last[i]["reference_source"] = "selected-original";
  BatchRequest r2 = batch(last, "vclone");
  r2.fixed_reference_audio = file("fixed.wav", 4000);
  const std::vector<Json> second = run(r2);
  EXPECT_EQ(second[0]["index"], 3);
  // The rule looks at the position in the batch, not at the number of submissions: positions 0, 1
  // and 2 are each followed by a wait, although 2 is the last one submitted.
  EXPECT_EQ(staggers(), std::vector<double>(3, VCLONE_STAGGER_SEC));
}

TEST_F(BatchRunner, AfterTheFirstQuotaRefusalNoFurtherProviderCallIsMade) {
  Json tasks = Json::array({cue(0, 1, 2), cue(1, 1, 2), cue(2, 1, 2), cue(3, 1, 2)});
  BatchRequest r = batch(tasks);
  // One worker makes the order certain: cue 0 takes the audio reply, cue 1 the refusal, and
  // results[i] belongs to cue i.
  r.batch_size = 1;
  fake.enqueue(TtsProxyFake::INDEXTTS2, TtsProxyFake::mp3());
  fake.enqueue(TtsProxyFake::INDEXTTS2, TtsProxyFake::quota(Json("本月额度已用尽"), std::nullopt));
  std::vector<Json> results = run(r);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(fake.calls(TtsProxyFake::INDEXTTS2).size(), 2u);
  EXPECT_EQ(results[0]["success"], true);
  EXPECT_EQ(results[1]["code"], "QUOTA_EXCEEDED");
  // The refused cue passes on the message the service sent; cues stopped afterwards made no
  // request and get the default text.
  EXPECT_NE(results[1]["error"], DEFAULT_QUOTA_MESSAGE);
  for (int i : {2, 3}) {
    EXPECT_EQ(json::dumps(results[i]),
              json::dumps(Json{
                  {"success", false}, {"index", i}, {"code", "QUOTA_EXCEEDED"}, {"error", DEFAULT_QUOTA_MESSAGE}}));
  }
  // Cues stopped by the quota still print their start line, unlike cues blocked by a refused
  // shared reference, so four lines stand against two requests.
  EXPECT_EQ(lines_containing("Synthesizing ["), 4);
  EXPECT_EQ(stream().back().second, 100);

  // One success makes the batch a success, yet the quota code is still reported so the caller can
  // tell that it was cut short.
  const Json summary = summarize_batch(results);
  EXPECT_EQ(summary["success"], true);
  EXPECT_EQ(summary["code"], "QUOTA_EXCEEDED");
  EXPECT_FALSE(summary.contains("error"));
}

// One outcome of a refused speaker reference. The expected requests follow from it: refusal, retry
// and two more cues make 4; refusal and refused retry make 2; with nothing to rebuild, the first
// refusal is the only one.
struct RebuildCase {
  const char* name;
  std::vector<testing::Reply> replies;  // of the voice-clone proxy, in order
  double a_seconds;                     // length of each of speaker A's three reference cues
  std::string leader_code;              // "" for a success
  std::string leader_error;
  int a_requests;  // requests carrying speaker A's references
};

// The table is a function-local static, built on first use, so it does not depend on the
// initialization order of constants from other source files.
const std::vector<RebuildCase>& rebuild_cases() {
  static const std::vector<RebuildCase> cases = {
      {"rebuilt and accepted", {TtsProxyFake::too_short(400)}, 8, "", "", 4},
      {"rebuilt and refused again",
       {TtsProxyFake::too_short(400), TtsProxyFake::too_short(400, true)},
       8,
       std::string(VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE),
       std::string(VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR),
       2},
      {"nothing to rebuild from",
       {TtsProxyFake::too_short(400)},
       3,
       std::string(VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE),
       std::string(VCLONE_REFERENCE_REBUILD_FAILED_ERROR),
       1},
  };
  return cases;
}

// The parameter is a position in rebuild_cases(), which keeps the table out of test registration.
class SpeakerRebuild : public BatchRunner, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SpeakerRebuild, ARefusedSpeakerReferenceIsRebuiltOnceFromThatSpeakersCues) {
  const RebuildCase& c = rebuild_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  testing::TtsProxyFake& proxy = fake;
  const ClientSeams& s = seams;
  // Queued replies are taken in request order. Speaker A's leader, with its retry, runs before B's
  // leader, so the refusals fall on A and B gets the proxy's default reply.
  for (const testing::Reply& reply : c.replies) proxy.enqueue(TtsProxyFake::VCLONE, reply);
  // Synthesis cues are short; the references come from the version-2 reference list.
  Json tasks = Json::array({cue(0, 1, 1, "A"), cue(1, 2, 1, "B"), cue(2, 3, 1, "A"), cue(3, 4, 1, "A")});
  // Three cues of 8 s exceed what the first build takes, leaving audio for a rebuild. Three of 3 s
  // total just 9 s, and the leader then fails without a second request.
  Json refs = Json::array({cue(nullptr, 1, c.a_seconds, "A"), cue(nullptr, 10, c.a_seconds, "A"),
                           cue(nullptr, 20, c.a_seconds, "A"), cue(nullptr, 5, 6, "B"), cue(nullptr, 1, 9, "Z")});
  BatchRequest r = batch(tasks, "vclone");
  r.reference_tasks = refs;
  // A folder per case keeps the reference files apart, since they are later found by name prefix
  // and counted.
  r.output_dir = (dir / c.name).string();
  console.clear();
  std::vector<Json> results;
  run_batch_tts(
      r, [&](const Json& j) { results.push_back(j); }, s);

  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["index"], 0) << "leaders first, in order of their groups";
  EXPECT_EQ(results[1]["index"], 1);
  EXPECT_EQ(results[1]["success"], true);
  EXPECT_EQ(results[0].value("code", Json("")), c.leader_code);
  if (!c.leader_code.empty()) {
    EXPECT_EQ(results[0]["error"], c.leader_error);
    // The pool may finish these two in either order, but both belong to speaker A, so the same
    // code is expected at both places.
    for (int i : {2, 3}) {
      EXPECT_EQ(results[i]["code"], c.leader_code) << "the group is blocked";
      EXPECT_EQ(results[i]["error"], c.leader_error);
    }
  } else {
    for (const Json& res : results) EXPECT_EQ(res["success"], true);
  }
  EXPECT_EQ(
      lines_containing("[VClone] speaker A: reference rejected as too short, rebuilding from all 3 reference cue(s)\n"),
      1);
  EXPECT_EQ(lines_containing("[VClone] speaker Z"), 0) << "no task has speaker Z";

  std::vector<Json> a_bodies;
  std::string b_key;
  const auto b_files = test::files_starting(dir / c.name, "vcref_spk_B_");
  ASSERT_EQ(b_files.size(), 1u);
  // The requests name no speaker, so B's is recognized by its audio: the encoded content of B's
  // only reference file. Everything else is A's, in the order sent.
  const std::string b_ref = crypto::base64_encode(testing::read_file(dir / c.name / b_files[0]));
  for (const auto& call : proxy.calls(TtsProxyFake::VCLONE)) {
    const Json body = call.body();
    if (body["ref_audio_wav_base64"] == b_ref)
      b_key = body["voice_cache_key"];
    else
      a_bodies.push_back(body);
  }
  EXPECT_TRUE(std::regex_match(b_key, std::regex("spkB_[0-9a-f]{10}"))) << b_key;
  ASSERT_EQ(static_cast<int>(a_bodies.size()), c.a_requests);
  // Drops the five characters "spkB_" and leaves ten hex digits, which both speakers of the run
  // share.
  const std::string tag = b_key.substr(5);
  EXPECT_EQ(a_bodies[0]["voice_cache_key"], "spkA_" + tag);
  // After the rebuild, the leader's retry and the group's later cues send the new audio under a
  // key ending in "_r2", so it does not share a key with the refused reference.
  for (std::size_t i = 1; i < a_bodies.size(); ++i) {
    EXPECT_EQ(a_bodies[i]["voice_cache_key"], "spkA_" + tag + "_r2");
    EXPECT_NE(a_bodies[i]["ref_audio_wav_base64"], a_bodies[0]["ref_audio_wav_base64"]) << "the rebuilt reference";
  }
  if (c.a_seconds == 8) {
    // The first build stops at 16 s, the rebuild takes all 24 s; both stay.
    std::vector<double> lengths;
    for (const std::string& name : test::files_starting(dir / c.name, "vcref_spk_A_")) {
      lengths.push_back(sound::duration_seconds((dir / c.name / name).string()));
    }
    // File names do not tell which build came first, so the lengths are sorted: 8 + 8 = 16 for the
    // first build, 3 * 8 = 24 for the rebuild.
    std::sort(lengths.begin(), lengths.end());
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_NEAR(lengths[0], 16.0, 0.002);
    EXPECT_NEAR(lengths[1], 24.0, 0.002);
  }
  EXPECT_LE(proxy.peak_in_flight(), 2);
}

// The values are indexes into the table: a new case runs once its index is added here, and an
// index past the end would read outside the vector.
INSTANTIATE_TEST_SUITE_P(Outcomes, SpeakerRebuild, ::testing::Values(0, 1, 2));

TEST_F(BatchRunner, AnErrorInsideATaskBecomesItsFailureAndTheRunGoesOn) {
  // Three malformed tasks and one good one: an end that is a string, a text that is a number, and
  // an end that is a list. The third has no index and is reported under its position, 2.
  Json tasks = json::parse(R"([{"index": 7, "start": 1, "end": "x"}, {"index": null, "original_index": 9, "text": 5},
                               {"start": 1, "end": [2]}, {"index": 1, "start": 1, "duration": 2}])");
  BatchRequest r = batch(tasks);
  r.extra = Json{{"progress_tag", "p"}};
  const std::vector<Json> results = run(r);
  ASSERT_EQ(results.size(), 4u);
  std::map<std::string, Json> by_index;
  for (const Json& res : results) by_index[json::dumps(res["index"])] = res;
  EXPECT_EQ(
      json::dumps(by_index["7"]),
      R"({"success": false, "index": 7, "error": "unsupported operand type(s) for -: 'str' and 'int'", "tag": "p"})");
  EXPECT_EQ(json::dumps(by_index["9"]),
            R"({"success": false, "index": 9, "error": "task text must be a string", "tag": "p"})");
  EXPECT_EQ(by_index["2"]["success"], false);
  EXPECT_EQ(by_index["1"]["success"], true);
  const auto lines = stream();
  ASSERT_EQ(lines.size(), 4u);
  // Failed cues count as finished, so the stream reaches 100 even though one cue of four
  // succeeded.
  EXPECT_EQ(lines.back().second, 100);
  EXPECT_NE(console.out().find("[BatchTTS] Complete: 1/4 succeeded.\n"), std::string::npos);

  // A task that is no object ends the run before any output.
  console.clear();
  // Unlike a bad field inside a task, a task that is not an object throws to the caller, and it
  // does so before the start line is printed.
  EXPECT_THROW(run(batch(Json::array({1}))), std::invalid_argument);
  EXPECT_EQ(console.out(), "");
}

TEST_F(BatchRunner, EachCueGetsItsOwnBillingSegmentId) {
  const std::string run_120(120, 'r');
  // ":segment:17" takes 11 characters, so 128 - 11 = 117 remain for the run id. Cutting the index
  // instead would give cues of one run the same id.
  EXPECT_EQ(usage_segment_id(run_120, "17"), std::string(117, 'r') + ":segment:17");
  EXPECT_EQ(usage_segment_id("run-abc-10", "17"), "run-abc-10:segment:17");
  EXPECT_EQ(usage_segment_id("运行", "3"), "运行:segment:3");
  EXPECT_EQ(text::length(usage_segment_id(std::string(200, 'r'), "1234")), 128u);
  // Here the suffix alone is 139 characters, longer than the limit, and the result must still be
  // held to 128.
  EXPECT_EQ(usage_segment_id("r", std::string(130, '9')).size(), 128u);

  Json tasks = Json::array({cue(17, 1, 2), cue(18, 1, 2)});
  tasks[1]["usage_segment_id"] = std::string(150, 's');  // the task's own is sent uncut
  BatchRequest r = batch(tasks);
  r.extra = Json{{"usage_video_id", "v1"}, {"usage_run_id", run_120}, {"usage_stage", "tts"}};
  run(r);
  // Two workers may send in either order, so the ids are gathered in a set.
  std::set<std::string> ids;
  for (const auto& call : fake.calls(TtsProxyFake::INDEXTTS2)) ids.insert(call.body()["usage_segment_id"]);
  EXPECT_EQ(ids, (std::set<std::string>{std::string(117, 'r') + ":segment:17", std::string(150, 's')}));
}

TEST_F(BatchRunner, NeverMoreRequestsInFlightThanTheWorkerCap) {
  for (auto [service, base, cap] :
       {std::tuple{"indextts2", TtsProxyFake::INDEXTTS2, 10}, std::tuple{"vclone", TtsProxyFake::VCLONE, 2}}) {
    // A proxy of its own per service starts the peak count from zero; the fixture's would carry
    // the first service's peak into the second.
    testing::TtsProxyFake proxy;
    auto session = proxy.cloud("tok");
    ClientSeams s{session.get(), &clock, 5.0};
    testing::Reply slow = TtsProxyFake::mp3();
    // Holding each reply back keeps requests open long enough to overlap; with instant replies the
    // peak could stay at one and the cap would go untested.
    slow.delay_before_head = 0.3;
    proxy.set_default(base, slow);
    Json tasks = Json::array();
    // 24 and 6 tasks exceed the caps of 10 and 2, and the batch size of 50 does too, so the
    // service's cap is what limits the pool.
    for (int i = 0; i < (cap == 2 ? 6 : 24); ++i) tasks.push_back(Json{{"index", i}, {"text", "t"}});
    BatchRequest r = batch(tasks, service);
    r.output_dir = (dir / service).string();
    r.fixed_reference_audio = file("fixed.wav", 2000);  // no clip to cut per cue
    r.batch_size = 50;
    std::vector<Json> results;
    run_batch_tts(
        r, [&](const Json& j) { results.push_back(j); }, s);
    EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const Json& j) { return j["success"] == true; }),
              static_cast<long>(tasks.size()));
    EXPECT_LE(proxy.peak_in_flight(), cap) << service;
    // The lower bound shows that requests really overlapped; without it a fully serial run would
    // pass.
    EXPECT_GE(proxy.peak_in_flight(), 2) << service;
  }
}

// Success means at least one cue succeeded, and an error text appears just when none did. A quota
// refusal decides both the code and that text; another failure code, such as the fixed
// reference's, is not lifted to the batch. An empty batch counts as failed.
TEST(BatchSummary, CountsSuccessesAndMarksTheQuota) {
  const Json ok = Json{{"index", 0}, {"success", true}};
  const Json quota = Json{{"success", false}, {"index", 1}, {"code", "QUOTA_EXCEEDED"}, {"error", "x"}};
  const Json fixed = Json{{"success", false}, {"index", 2}, {"code", "FIXED_REFERENCE_AUDIO_INVALID"}, {"error", "y"}};
  EXPECT_EQ(json::dumps(summarize_batch({quota, quota})), json::dumps(Json{{"success", false},
                                                                           {"results", {quota, quota}},
                                                                           {"success_count", 0},
                                                                           {"total", 2},
                                                                           {"error", DEFAULT_QUOTA_MESSAGE},
                                                                           {"code", "QUOTA_EXCEEDED"}}));
  EXPECT_EQ(json::dumps(summarize_batch({ok, quota})), json::dumps(Json{{"success", true},
                                                                        {"results", {ok, quota}},
                                                                        {"success_count", 1},
                                                                        {"total", 2},
                                                                        {"code", "QUOTA_EXCEEDED"}}));
  EXPECT_EQ(json::dumps(summarize_batch({fixed})), json::dumps(Json{{"success", false},
                                                                    {"results", {fixed}},
                                                                    {"success_count", 0},
                                                                    {"total", 1},
                                                                    {"error", "All TTS segments failed."}}));
  EXPECT_EQ(
      json::dumps(summarize_batch({})),
      R"({"success": false, "results": [], "success_count": 0, "total": 0, "error": "All TTS segments failed."})");
}

}  // namespace
}  // namespace qvn::tts
