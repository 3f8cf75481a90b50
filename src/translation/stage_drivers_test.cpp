// The three translation stage drivers and their action entries in-process,
// over real loopback HTTP to the chat and translator fakes (and the
// in-process local client), with an injected clock.
#include "translation/stage_drivers.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "cli/action.h"
#include "local_providers/errors.h"
#include "runtime/cloud_manager.h"
#include "testing/backend_run.h"
#include "testing/console_capture.h"
#include "testing/fake_chat.h"
#include "testing/fake_local_chat.h"
#include "testing/fake_translator.h"
#include "testing/scoped_env.h"
#include "translation/translation_service.h"

namespace qvn::translation {
namespace {

using json::Json;
using testing::ChatCall;
using testing::chat_content;
using testing::FakeChatService;
using testing::FakeLocalChatProvider;
using testing::FakeTranslatorService;
using testing::Reply;
using testing::ScopedEnv;

// Parses with exact_big_integers on, because the table holds integers wider than 64 bits whose
// conversion should be tested on the number as written.
std::optional<std::vector<std::int64_t>> budgets_of(const std::string& items) {
  return segment_budgets(json::parse(items, {.exact_big_integers = true}));
}

// Pins two kinds of outcome. Once some item has a truthy "max_chars", an absent, falsy or negative
// value becomes 1. A single value that cannot be converted discards the budgets of the whole list,
// so callers see all budgets or none.
TEST(SegmentBudgets, ConversionTable) {
  using V = std::vector<std::int64_t>;
  // Values above the signed 64-bit range are held at this limit instead of wrapping:
  // 9223372036854775808 is one past it and still yields the limit, whether written as an integer,
  // a float such as 1e30 or a string of digits.
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string items;
    std::optional<V> expected;
  };
  // Strings are read as whole numbers with spaces, a sign and underscores allowed: " -7 " gives -7
  // and is raised to 1, "1_0" gives 10. A JSON number loses its fraction (12.9 gives 12), but the
  // string "12.5" is refused. An empty string is falsy and counts as 1, while a string of spaces
  // is truthy, fails to convert and voids the list.
  const std::vector<Case> cases = {
      {R"([{"max_chars": 12}, {"text": "x"}])", V{12, 1}},
      {R"([{"max_chars": -5}, {"max_chars": 3}])", V{1, 3}},
      {R"([{"max_chars": 12.9}])", V{12}},
      {R"([{"max_chars": " -7 "}, {"max_chars": true}, {"max_chars": "1_0"}])", V{1, 1, 10}},
      {R"([{"max_chars": {}}, {"max_chars": false}, {"max_chars": ""}, {"max_chars": null}, {"max_chars": 2}])",
       V{1, 1, 1, 1, 2}},
      {R"([{"max_chars": 1e30}, {"max_chars": 100000000000000000000000000000}, {"max_chars": "99999999999999999999"}])",
       V{top, top, top}},
      {R"([{"max_chars": 9223372036854775808}, {"max_chars": 18446744073709551615}])", V{top, top}},
      {R"([{"max_chars": 0}, {"max_chars": 0}])", std::nullopt},
      {R"([{"text": "a"}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([{"max_chars": "12.5"}, {"max_chars": 3}])", std::nullopt},
      {R"([{"max_chars": "abc"}, {"max_chars": 3}])", std::nullopt},
      {R"([{"max_chars": "   "}])", std::nullopt},
      {R"([{"max_chars": [1]}])", std::nullopt},
      {R"([{"max_chars": {"a": 1}}])", std::nullopt},
      {R"([{"max_chars": NaN}])", std::nullopt},
      {R"([{"max_chars": Infinity}])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(budgets_of(c.items), c.expected) << c.items;
  }
}

Json segments_of(std::size_t n) {
  Json items = Json::array();
  for (std::size_t i = 0; i < n; ++i) items.push_back({{"id", i}, {"text", fmt::format("line {}", i)}});
  return items;
}

// Holds the fakes, the environment that points at them, the clock and the captured console. The
// constructor body runs after all members exist, so the servers' addresses can be used there.
// Members are destroyed in reverse order, so the environment goes before the servers it names.
class StageTest : public ::testing::Test {
 protected:
  StageTest() {
    // Proxy and region settings inherited from the machine running the tests could change where or
    // how requests are sent, so they are cleared before the fakes' addresses are set.
    for (const char* key : {"LLM_PROXY_URL", "DEEPGRAM_PROXY_URL", "LLM_ECS_PROXY_DOMAIN", "TRANSLATOR_PROXY_URL",
                            "MICROSOFT_TRANSLATOR_REGION"}) {
      env.set(key, std::nullopt);
    }
    env.set("SILICONFLOW_BASE_URL", chat.url("/v1"));
    // Must equal the key the chat fake was constructed with.
    env.set("SILICONFLOW_API_KEY", "sk-test");
    env.set("LLM_MODEL", "m");
    env.set("LLM_FALLBACK_MODEL", "fb");
    env.set("MICROSOFT_TRANSLATOR_KEY", "ms-key");
    env.set("MICROSOFT_TRANSLATOR_ENDPOINT", ms.endpoint());
    // The default replies mark which stage produced a text: "T:" for direct translation, "P:" for
    // polish, "A brief." for the brief, and the first word with a full stop for a compressed cue.
    chat.set_responder(testing::stage_echo());
  }
  // The result holds pointers to the fixture's cloud and clock, so it must not outlive the test.
  StageOptions options(std::string tag = "") {
    StageOptions o;
    o.progress_tag = std::move(tag);
    o.translator.cloud = &cloud;
    o.translator.clock = &clock;
    return o;
  }
  // The default language is one the first pass knows, which leads to draft and polish. Tests that
  // want direct model translation pass "Klingon" instead.
  Json translate(const std::optional<std::string>& input, std::string lang = "Chinese", std::string tag = "") {
    return translate_segments(input, lang, options(std::move(tag)));
  }
  // Lines printed, in order.
  std::vector<std::string> lines() const { return testing::output_lines(console.out()); }
  // Accepts the text at the start of a line or right after "] ", since log lines may carry a
  // bracketed time stamp. "Compress Error: " therefore matches both with and without the stamp,
  // and "[Compress] Done" matches at the line start.
  bool printed(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0 || l.find("] " + std::string(prefix)) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      // Eleven characters are the length of "[PROGRESS] ", so only the number is kept.
      if (l.rfind("[PROGRESS] ", 0) == 0) out.push_back(l.substr(11));
    }
    return out;
  }

  FakeChatService chat{"sk-test"};
  FakeTranslatorService ms;
  ScopedEnv env;
  runtime::CloudManager cloud{"http://127.0.0.1:9"};
  FakeClock clock;
  testing::ConsoleCapture console;
};

// ---- translate --------------------------------------------------------------

TEST_F(StageTest, TranslateInputForms) {
  // Results are compared as JSON text, which also checks the order of keys and every digit of
  // integers too big for 64 bits.
  struct Case {
    std::optional<std::string> input;
    std::string result;  // the result's JSON
  };
  // A null "segments" does not make the driver turn to "items": the whole document is translated
  // as one text.
  const std::string nulled = R"({"segments": null, "items": [{"text": "a"}]})";
  // Only a list of items gives "segments"; anything else becomes one text. A leading byte-order
  // mark stops "[]" from being read as JSON, and an object with neither list is sent as its JSON
  // text. Given summaries are trimmed, and an empty "context_summary" gives way to
  // "background_summary". Item keys keep their place, and "text" is appended where it was absent.
  const std::vector<Case> cases = {
      {"Hello there", R"({"success": true, "text": "T:Hello there"})"},
      {"\xEF\xBB\xBF[]", R"({"success": true, "text": "T:)" "\xEF\xBB\xBF" R"([]"})"},
      {R"("Hi {lang}")", R"({"success": true, "text": "T:Hi {lang}"})"},
      {"5", R"({"success": true, "text": "T:5"})"},
      {std::nullopt, R"({"success": true, "text": "T:"})"},
      {nulled, json::dumps(Json{{"success", true}, {"text", "T:" + nulled}})},
      {R"({"segments": "one line"})", R"({"success": true, "text": "T:one line"})"},
      {R"({"id": 4})", R"({"success": true, "text": "T:{\"id\": 4}"})"},
      {R"({"items": [{"text": "a", "id": 3, "big": 123456789012345678901234567890}], "background_summary": "  bg  "})",
       R"({"success": true, "segments": [{"text": "T:a", "id": 3, "big": 123456789012345678901234567890}], "context_summary": "bg"})"},
      {R"({"segments": [{"id": 1}, {"text": null}], "context_summary": "", "background_summary": "b"})",
       R"({"success": true, "segments": [{"id": 1, "text": "T:"}, {"text": "T:"}], "context_summary": "b"})"},
      {R"([{"text": "a"}, "x"])", R"({"success": false, "error": "Segment 1 is not an object"})"},
      {"[]", R"({"success": true, "segments": [], "context_summary": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("(absent)"));
    // The helpers look through all output captured so far, so output left from one row would
    // satisfy or spoil the checks of the next. Clearing the chat fake drops its recorded calls but
    // keeps its responder.
    console.clear();
    chat.clear();
    EXPECT_EQ(json::dumps(translate(c.input, "Klingon")), c.result);
    EXPECT_TRUE(console.partial_events().empty());
    // The word "false" occurs only in the expected result of the failing row, so it tells whether
    // the error line must be printed.
    EXPECT_EQ(printed("Translation Error: std::invalid_argument: Segment 1 is not an object"),
              c.result.find("false") != std::string::npos);
  }
  // The absent input was sent as the empty text.
  console.clear();
  chat.clear();
  translate(std::nullopt, "Klingon");
  // Absent input still costs one request, unlike the brief action, which sends none.
  ASSERT_EQ(chat.calls().size(), 1u);
  EXPECT_EQ(testing::single_text(chat.calls()[0]), "");
}

// Twenty-five lines are enough to ask for a brief, fit in one draft event of at most 40 texts, and
// need three polish chunks of 10, 10 and 5.
TEST_F(StageTest, TranslateFirstPassStreamsDraftsAndPolishedChunks) {
  Json result = translate(json::dumps(segments_of(25)), "Chinese", "job-7");
  Json expected_items = segments_of(25);
  // The doubled prefix proves that the polish worked on the draft and not on the source line.
  for (auto& item : expected_items) item["text"] = "P:zh-Hans:" + item["text"].get<std::string>();
  EXPECT_EQ(json::dumps(result),
            json::dumps(Json{{"success", true}, {"segments", expected_items}, {"context_summary", "A brief."}}));

  const auto events = console.partial_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["stage"], "draft");
  EXPECT_EQ(events[0]["start"], 0);
  EXPECT_EQ(events[0]["total"], 25);
  EXPECT_EQ(events[0]["texts"].size(), 25u);
  EXPECT_EQ(events[0]["texts"][3], "zh-Hans:line 3");
  EXPECT_EQ(events[0]["tag"], "job-7");
  // The last chunk holds what is left over: 25 - 20 = 5. Each event's "start" counts from the
  // beginning of the whole list, while "total" stays 25.
  const int starts[] = {0, 10, 20}, sizes[] = {10, 10, 5};
  for (int k = 0; k < 3; ++k) {
    const Json& e = events[k + 1];
    Json texts = Json::array();
    // Polish events carry the same texts as the final result, so a reader that applied them
    // already has the finished lines.
    for (int i = starts[k]; i < starts[k] + sizes[k]; ++i) texts.push_back(expected_items[i]["text"]);
    EXPECT_EQ(json::dumps(e), json::dumps(Json{{"stage", "polish"}, {"start", starts[k]}, {"total", 25},
                                               {"texts", texts}, {"tag", "job-7"}}));
  }
  // Percentages follow the finished lines: 10 of 25 is 40 and 20 of 25 is 80.
  EXPECT_EQ(progress(), (std::vector<std::string>{"40", "80", "100"}));

  // The order the shell sees.
  std::vector<std::string> seen;
  // Reduces the output to the lines whose order matters. Events are noted just as "event", because
  // their contents were checked above.
  for (const auto& l : lines()) {
    for (std::string_view key : {"Translating 25 segments (style=fast) ...",
                                 "[Translate] WR Translator initial pass (25 lines) ...",
                                 "[Translate] Initial pass done (25 lines)", "[PARTIAL] ",
                                 "[Translate] Building AI context brief ...", "[Translate] Context brief ready (8 chars)",
                                 "[Translate] AI polish pass (style=fast) ...", "[PROGRESS] ",
                                 "[Translate] AI polish pass done"}) {
      if (l.rfind(key, 0) == 0) seen.push_back(l.rfind("[PARTIAL] ", 0) == 0 ? "event" : l);
    }
  }
  // The draft event comes before the brief is requested, so drafts can be shown while the model is
  // still working. Each polish event precedes the percentage that counts its lines.
  EXPECT_EQ(seen, (std::vector<std::string>{"Translating 25 segments (style=fast) ...",
                                            "[Translate] WR Translator initial pass (25 lines) ...",
                                            "[Translate] Initial pass done (25 lines)", "event",
                                            "[Translate] Building AI context brief ...",
                                            "[Translate] Context brief ready (8 chars)",
                                            "[Translate] AI polish pass (style=fast) ...", "event",
                                            "[PROGRESS] 40", "event", "[PROGRESS] 80", "event", "[PROGRESS] 100",
                                            "[Translate] AI polish pass done"}));
  // One brief request, then three polish requests that carry it.
  const auto calls = chat.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].message("user").rfind("Source subtitles:\nline 0\nline 1\n", 0), 0u);
  for (int k = 1; k < 4; ++k) {
    // A brief adds a third message between the two that a request has without one.
    ASSERT_EQ(calls[k].payload["messages"].size(), 3u);
    EXPECT_NE(calls[k].payload["messages"][1]["content"].get<std::string>().find("A brief."), std::string::npos);
  }
}

TEST_F(StageTest, TranslateBriefBudgetsAndStreamingRules) {
  // The request for a brief and the resulting summary are separate columns because they can
  // differ: a given summary needs no request, and a request can come back empty.
  struct Case {
    std::string name;
    Json input;
    std::string brief_reply;
    bool brief_request;
    std::string summary;
    std::vector<std::size_t> event_sizes;  // draft events, then polish events
    std::vector<std::string> progress;
  };
  // Eight lines would normally trigger a brief request, so this input shows that a given summary
  // suppresses it.
  Json with_summary{{"segments", segments_of(8)}, {"context_summary", "  Given brief.  "}};
  Json budgets = Json::array({{{"text", "line 0"}, {"max_chars", 3}}, {{"text", "line 1"}}});
  // A brief is requested from eight lines on. With 45 lines the draft splits into events of 40 and
  // 5, the polish into four chunks of 10 and one of 5. Percentages are cut, not rounded: 20 of 45
  // is 44.4 and gives 44, 30 of 45 is 66.7 and gives 66.
  const std::vector<Case> cases = {
      {"seven lines", segments_of(7), "A brief.", false, "", {7, 7}, {"100"}},
      {"eight lines", segments_of(8), "A brief.", true, "A brief.", {8, 8}, {"100"}},
      {"empty brief", segments_of(8), "", true, "", {8, 8}, {"100"}},
      {"given brief", with_summary, "A brief.", false, "Given brief.", {8, 8}, {"100"}},
      {"45 lines", segments_of(45), "A brief.", true, "A brief.", {40, 5, 10, 10, 10, 10, 5},
       {"22", "44", "66", "88", "100"}},
      {"one line", segments_of(1), "A brief.", false, "", {1, 1}, {"100"}},
      {"no lines", Json::array(), "A brief.", false, "", {}, {}},
      {"budgets", budgets, "A brief.", false, "", {2, 2}, {"100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    chat.clear();
    chat.set_responder(testing::stage_echo(c.brief_reply));
    const Json result = translate(json::dumps(c.input));
    EXPECT_EQ(result["context_summary"], c.summary);
    std::vector<std::size_t> sizes;
    for (const auto& e : console.partial_events()) {
      sizes.push_back(e["texts"].size());
      // Without a tag the key is left out altogether instead of being sent empty.
      EXPECT_FALSE(e.contains("tag"));
    }
    EXPECT_EQ(sizes, c.event_sizes);
    EXPECT_EQ(progress(), c.progress);
    const auto calls = chat.calls();
    // The empty check covers the row without lines, which makes no call at all. A brief request,
    // when there is one, comes first and is recognised by its opening words.
    const bool brief_requested = !calls.empty() && calls[0].message("user").rfind("Source subtitles:", 0) == 0;
    EXPECT_EQ(brief_requested, c.brief_request);
    // A brief that was given, or that came back empty, is not announced as ready.
    EXPECT_EQ(printed("[Translate] Context brief ready ("), !c.summary.empty() && c.brief_request);
    if (c.name == "given brief") {
      // "Given brief." is 12 characters long, so this compares the end of the message and shows
      // that the surrounding spaces were trimmed before sending.
      EXPECT_EQ(calls[0].payload["messages"][1]["content"].get<std::string>().substr(
                    calls[0].payload["messages"][1]["content"].get<std::string>().size() - 12),
                "Given brief.");
    }
    if (c.name == "budgets") {
      // The total is 3 for the first line plus the minimum of 1 for the line without "max_chars".
      EXPECT_TRUE(printed("[Translate] Length budgets active (total 4 chars)"));
      const Json input = testing::batch_input(calls.back()).value();
      // Both drafts overflow: 3 given, and 1 for the line without a limit.
      EXPECT_TRUE(input[0].contains("tight"));
      EXPECT_TRUE(input[1].contains("tight"));
    } else {
      EXPECT_FALSE(printed("[Translate] Length budgets active"));
    }
  }
}

// Both ways out of the first pass must end in the same result as direct translation, with no draft
// event left behind that the final texts would contradict.
TEST_F(StageTest, TranslateFallsBackToDirectTranslation) {
  const std::string input = json::dumps(segments_of(3));
  Json direct = segments_of(3);
  for (auto& item : direct) item["text"] = "T:" + item["text"].get<std::string>();
  const Json expected{{"success", true}, {"segments", direct}, {"context_summary", ""}};

  // A language the first pass does not know.
  EXPECT_EQ(json::dumps(translate(input, "Klingon")), json::dumps(expected));
  EXPECT_TRUE(printed("WR translator does not support 'Klingon', using direct LLM translation"));
  EXPECT_TRUE(console.partial_events().empty());
  // The language is turned down before anything is sent to the translator service.
  EXPECT_EQ(ms.request_count(), 0u);

  // A first pass that fails.
  console.clear();
  // Valid JSON of an unexpected shape makes the first pass fail after its request was made, the
  // opposite of the unknown language above.
  Reply shape;
  shape.body = R"({"unexpected": true})";
  ms.enqueue(shape);
  EXPECT_EQ(json::dumps(translate(input, "Chinese")), json::dumps(expected));
  EXPECT_TRUE(printed("WR initial translation failed, falling back to direct LLM: "));
  EXPECT_TRUE(console.partial_events().empty());
}

// ---- compress ---------------------------------------------------------------

TEST_F(StageTest, CompressIdentitiesSelectionAndCounts) {
  chat.set_responder(testing::stage_echo());
  // Entries with a blank "current" and entries that are no objects are dropped, but an empty
  // "current" falls back to "text". The remaining cues cover the defaults: "index" must be a
  // number, so "7" is replaced by the position 2; a "cue_id" of 0 becomes "" and 17 becomes "17";
  // an empty "src" yields to "source".
  const Json doc{{"context_summary", "  The brief  "},
                 {"segments",
                  Json::array({
                      {{"current", "   "}, {"text", "ignored"}},
                      "not an object",
                      {{"current", ""}, {"text", " Long text one here. "}, {"index", "7"}, {"cue_id", 0}, {"max_chars", 5}},
                      {{"current", "Long text two here."}, {"index", 42}, {"cue_id", "c2"}, {"expected_text", "snap"},
                       {"src", ""}, {"source", "orig"}, {"max_chars", "12.5"}},
                      {{"current", "Short"}, {"cue_id", 17}, {"max_chars", 3}, {"src", "s"}},
                      {{"current", "Long text four here."}, {"max_chars", 2}},
                  })}};
  const Json result = compress_translated_segments(json::dumps(doc), "English", options("t1"));
  // Being shortened and being within budget are independent: "Long." has 5 characters, which fits
  // a budget of 5 but not one of 2, and both count as shortened. The cue with an unusable budget
  // keeps its text, reports 0 as its limit and is not counted as over budget. One failed cue does
  // not make the action fail.
  const Json expected = json::parse(R"({"success": true, "segments": [
    {"index": 2, "cue_id": "", "expected_text": " Long text one here. ", "text": "Long.", "chars": 5, "max_chars": 5, "status": "shortened", "over_budget": false},
    {"index": 42, "cue_id": "c2", "expected_text": "snap", "text": "Long text two here.", "chars": 19, "max_chars": 0, "status": "failed", "over_budget": false, "reason": "invalid_budget", "error": "缺少有效的压缩字数预算"},
    {"index": 4, "cue_id": "17", "expected_text": "Short", "text": "Short", "chars": 5, "max_chars": 3, "status": "unchanged", "over_budget": true, "reason": "over_budget"},
    {"index": 5, "cue_id": "", "expected_text": "Long text four here.", "text": "Long.", "chars": 5, "max_chars": 2, "status": "shortened", "over_budget": true, "reason": "over_budget"}],
    "total": 4, "shortened": 2, "unchanged": 1, "failed": 1, "over_budget": 2})");
  EXPECT_EQ(json::dumps(result), json::dumps(expected));

  const auto calls = chat.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The brief follows the first line break of the second message, with its outer spaces removed.
  EXPECT_EQ(calls[0].payload["messages"][1]["content"].get<std::string>().substr(
                calls[0].payload["messages"][1]["content"].get<std::string>().find('\n') + 1),
            "The brief");
  // All four cues share one request, including the one whose budget is unusable. The cue text goes
  // out with its outer spaces intact.
  EXPECT_EQ(json::dumps(testing::batch_input(calls[0]).value()),
            R"([{"src": "", "current": " Long text one here. "}, {"src": "orig", "current": "Long text two here."}, )"
            R"({"src": "s", "current": "Short"}, {"src": "", "current": "Long text four here."}])");
  const auto events = console.partial_events();
  ASSERT_EQ(events.size(), 1u);
  // Events carry the outcomes without "index", "cue_id" or "expected_text", so a reader has to
  // match them to cues by "start" plus position.
  EXPECT_EQ(json::dumps(events[0]), json::dumps(Json{{"stage", "compress"},
                                                     {"start", 0},
                                                     {"total", 4},
                                                     {"texts", Json::array({
                                                                   {{"status", "shortened"}, {"text", "Long."}, {"chars", 5}, {"max_chars", 5}, {"over_budget", false}},
                                                                   {{"status", "failed"}, {"text", "Long text two here."}, {"chars", 19}, {"max_chars", 0}, {"over_budget", false}, {"reason", "invalid_budget"}, {"error", "缺少有效的压缩字数预算"}},
                                                                   {{"status", "unchanged"}, {"text", "Short"}, {"chars", 5}, {"max_chars", 3}, {"over_budget", true}, {"reason", "over_budget"}},
                                                                   {{"status", "shortened"}, {"text", "Long."}, {"chars", 5}, {"max_chars", 2}, {"over_budget", true}, {"reason", "over_budget"}},
                                                               })},
                                                     {"tag", "t1"}}));
  // The count is that of the cues kept, 4, and not of the 6 entries given.
  EXPECT_TRUE(printed("[Compress] Adapting 4 overflowing line(s) for English ..."));
  EXPECT_TRUE(printed("[Compress] Done: 2 shortened, 1 unchanged, 1 failed"));
  EXPECT_EQ(progress(), std::vector<std::string>{"100"});
}

TEST_F(StageTest, CompressDocumentsWithNothingToDoAndFailures) {
  const std::string nothing = R"({"success": false, "error": "没有需要压缩的字幕"})";
  // The ideographic space U+3000 counts as blank. An "items" that is an object and not a list
  // yields no cues, and plain JSON values such as 5 are treated as nothing to compress, not as
  // errors.
  for (const std::optional<std::string>& input : std::vector<std::optional<std::string>>{
           "[]", "{}", R"({"segments": []})", R"("text")", "5", R"([{"current": " \u3000"}, 3])",
           R"({"items": {"current": "x"}})", std::nullopt}) {
    SCOPED_TRACE(input.value_or("(absent)"));
    console.clear();
    EXPECT_EQ(json::dumps(compress_translated_segments(input, "English", options())), nothing);
    EXPECT_FALSE(printed("[Compress] Adapting "));
  }
  // Covers the whole loop above, since the calls were not cleared between its rows.
  EXPECT_EQ(chat.call_count(), 0u);

  // "items" when "segments" is empty; "background_summary" is no brief here.
  chat.set_responder(testing::stage_echo());
  compress_translated_segments(
      R"({"segments": [], "items": [{"current": "Two words", "max_chars": 9}], "background_summary": "bg"})",
      "English", options());
  ASSERT_EQ(chat.call_count(), 1u);
  // Two messages mean that no brief was included; with one there would be three.
  EXPECT_EQ(chat.calls()[0].payload["messages"].size(), 2u);

  // Not JSON.
  console.clear();
  // Translation takes unparsable input as plain text, but compression needs cues and reports the
  // parse failure. Only the presence of a message is checked, not the parser's wording.
  const Json broken = compress_translated_segments("[{", "English", options());
  EXPECT_EQ(broken["success"], false);
  EXPECT_FALSE(broken["error"].get<std::string>().empty());
  EXPECT_TRUE(printed("Compress Error: "));

  // Every cue failed: the counts and segments are still there.
  chat.clear();
  // Every request is refused, so each cue fails by itself while the action still gathers its
  // outcomes.
  chat.set_responder([](const ChatCall&) {
    Reply r;
    r.status = 400;
    return r;
  });
  Json three = Json::array();
  for (int i = 0; i < 3; ++i) three.push_back({{"current", "A long line."}, {"max_chars", 4}});
  const Json all_failed = compress_translated_segments(json::dumps(three), "English", options());
  EXPECT_EQ(all_failed["success"], false);
  EXPECT_EQ(all_failed["error"], "台词压缩全部失败");
  EXPECT_EQ(all_failed["failed"], 3);
  EXPECT_EQ(all_failed["total"], 3);
  // Failed cues keep their old text, here 12 characters against a budget of 4, and with a valid
  // budget they do count as over it.
  EXPECT_EQ(all_failed["over_budget"], 3);
  EXPECT_EQ(all_failed["segments"].size(), 3u);
  EXPECT_EQ(all_failed["segments"][2]["reason"], "upstream_error");
}

TEST_F(StageTest, CompressStreamsOneEventPerChunk) {
  chat.set_responder(testing::stage_echo());
  Json cues = Json::array();
  // The reply "Cue." has 4 characters and fits the budget of 6, so every cue succeeds.
  for (int i = 0; i < 30; ++i) cues.push_back({{"current", fmt::format("Cue {} is long", i)}, {"max_chars", 6}});
  compress_translated_segments(json::dumps(cues), "English", options());
  std::vector<int> starts;
  for (const auto& e : console.partial_events()) {
    starts.push_back(e["start"].get<int>());
    EXPECT_EQ(e["texts"].size(), 10u);
    EXPECT_FALSE(e.contains("tag"));
  }
  EXPECT_EQ(starts, (std::vector<int>{0, 10, 20}));
  // 10 of 30 is 33.3 and 20 of 30 is 66.7; both lose their fraction.
  EXPECT_EQ(progress(), (std::vector<std::string>{"33", "66", "100"}));
}

// ---- context brief ----------------------------------------------------------

TEST_F(StageTest, ContextBriefInputForms) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> sent;  // the texts of the brief request; none: no request
  };
  // An empty "segments" gives way to "items". Blank texts and objects without "text" are left out,
  // while numbers are sent as their JSON text. The text " a " keeps its spaces, and a
  // "context_summary" in the input does not replace the request. One line is enough here, without
  // the eight-line minimum of the translate action.
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {R"({"segments": [], "items": []})", std::nullopt},
      {R"({"segments": [], "items": [{"text": " a "}], "context_summary": "old"})", " a "},
      {R"(["x", "  ", {"text": "y"}, {"id": 1}, 5, {"text": 6}])", "x\ny\n5\n6"},
      {R"({"segments": "just text"})", "just text"},
      {R"({"items": {"text": "t"}})", R"({"text": "t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("(absent)"));
    chat.clear();
    const Json result = build_translation_context(c.input, "German", options().translator);
    EXPECT_EQ(json::dumps(result),
              json::dumps(Json{{"success", true}, {"context_summary", c.sent ? "A brief." : ""}}));
    // Asserted, not just expected, because the next check reads the first call.
    ASSERT_EQ(chat.call_count(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(chat.calls()[0].message("user"), "Source subtitles:\n" + *c.sent);
    }
  }
  // A failing brief request still succeeds, with no brief.
  chat.set_responder([](const ChatCall&) {
    Reply r;
    r.status = 400;
    return r;
  });
  // In cloud mode the brief is optional, so its failure is swallowed. The local mode tests below
  // expect the opposite.
  EXPECT_EQ(json::dumps(build_translation_context("words", "German", options().translator)),
            R"({"success": true, "context_summary": ""})");
}

// ---- the action entries in local mode -----------------------------------------

class LocalActions : public StageTest {
 protected:
  // Hands the fake to the action run, which owns it until this function returns. The counters are
  // therefore copied into the fixture first, and the caller's pointer is reset so that it cannot
  // be used after the fake is gone.
  Json run(json::Json (*entry)(cli::ActionRun&), std::optional<std::string> input, FakeLocalChatProvider*& provider) {
    args.input = std::move(input);
    args.lang = "Chinese";
    cli::ActionRun action_run{args, startup, &config, nullptr};
    auto owned = std::make_unique<FakeLocalChatProvider>();
    provider = owned.get();
    // The replies must be queued before the entry runs, and each run gets a new fake.
    setup(*provider);
    action_run.local_provider = std::move(owned);
    Json result = entry(action_run);
    closes = provider->closes;
    payloads = provider->payloads;
    provider = nullptr;
    return result;
  }
  // Called for each new fake; it stays in force for later runs until a test replaces it.
  std::function<void(FakeLocalChatProvider&)> setup = [](FakeLocalChatProvider&) {};
  cli::CliOptions args;
  cli::StartupValues startup;
  local_providers::LocalProviderConfig config = testing::local_llm_config();
  int closes = 0;
  std::vector<Json> payloads;
};

TEST_F(LocalActions, SameShapesThroughTheLocalClient) {
  FakeLocalChatProvider* provider = nullptr;
  // The options belong to the fixture, so this tag also applies to the later runs in this test.
  args.progress_tag = "tag";
  // A language the first pass knows still goes straight to the local model.
  Json translated = run(run_translate_action, json::dumps(segments_of(3)), provider);
  Json direct = segments_of(3);
  for (auto& item : direct) item["text"] = "T:" + item["text"].get<std::string>();
  EXPECT_EQ(json::dumps(translated),
            json::dumps(Json{{"success", true}, {"segments", direct}, {"context_summary", ""}}));
  // The tag alone produces no events: direct translation streams none in local mode either.
  EXPECT_TRUE(console.partial_events().empty());
  EXPECT_FALSE(printed("WR "));
  EXPECT_EQ(ms.request_count(), 0u);
  EXPECT_EQ(chat.call_count(), 0u);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["model"], "local-model");
  EXPECT_EQ(closes, 0);  // the dispatcher closes it

  setup = [](FakeLocalChatProvider& p) { p.answer_with(testing::stage_echo()); };
  Json cues = Json::array();
  for (int i = 0; i < 12; ++i) cues.push_back({{"current", fmt::format("Cue {} is long", i)}, {"max_chars", 6}});
  console.clear();
  Json compressed = run(run_compress_translation_action, json::dumps(cues), provider);
  EXPECT_EQ(compressed["success"], true);
  EXPECT_EQ(compressed["shortened"], 12);
  EXPECT_EQ(compressed["segments"][11]["text"], "Cue.");
  // Twelve cues make chunks of 10 and 2, and 10 of 12 is 83.3.
  EXPECT_EQ(progress(), (std::vector<std::string>{"83", "100"}));
  EXPECT_EQ(console.partial_events()[1]["tag"], "tag");

  setup = [](FakeLocalChatProvider& p) { p.enqueue_content("Local brief."); };
  EXPECT_EQ(json::dumps(run(run_translation_context_action, "some words", provider)),
            R"({"success": true, "context_summary": "Local brief."})");
  EXPECT_EQ(chat.call_count(), 0u);
}

TEST_F(LocalActions, EveryFailureHasTheLocalForm) {
  FakeLocalChatProvider* provider = nullptr;
  // The last list names the secret that also appears in the detail text, which lets the test see
  // it replaced by [REDACTED] in the result.
  const auto timeout = std::make_exception_ptr(local_providers::LocalProviderError(
      local_providers::LOCAL_TIMEOUT, "本地服务超时", "waited sk-local-SECRET-1", {"sk-local-SECRET-1"}, 504));
  const std::string timed_out =
      R"({"success": false, "code": "LOCAL_TIMEOUT", "error_code": "LOCAL_TIMEOUT", "error": "本地服务超时", )"
      R"("user_detail": "waited [REDACTED]", "http_status": 504})";
  setup = [&](FakeLocalChatProvider& p) { p.enqueue_error(timeout); };
  EXPECT_EQ(json::dumps(run(run_translate_action, json::dumps(segments_of(3)), provider)), timed_out);
  // A failed brief request is an error here, unlike in cloud mode, where it gives an empty
  // summary.
  EXPECT_EQ(json::dumps(run(run_translation_context_action, "words", provider)), timed_out);

  // The second chunk's failure leaves the first chunk's event printed.
  setup = [&](FakeLocalChatProvider& p) {
    // Ten answers satisfy the first chunk of twelve cues; the queued error then meets the second
    // request.
    Json ten = Json::array();
    for (int i = 0; i < 10; ++i) ten.push_back("Cue.");
    p.enqueue_content(json::dumps(ten));
    p.enqueue_error(timeout);
  };
  Json cues = Json::array();
  for (int i = 0; i < 12; ++i) cues.push_back({{"current", fmt::format("Cue {} is long", i)}, {"max_chars", 6}});
  console.clear();
  // The ten cues already shortened do not appear in the result, which holds the error alone.
  EXPECT_EQ(json::dumps(run(run_compress_translation_action, json::dumps(cues), provider)), timed_out);
  EXPECT_EQ(console.partial_events().size(), 1u);

  // Errors of any other kind show only the fixed message.
  setup = [](FakeLocalChatProvider&) {};
  const std::string unexpected =
      R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", )"
      R"("error": "本地服务返回了客户端无法处理的结果。"})";
  // In cloud mode this input reports "Segment 1 is not an object"; the local form withholds that
  // text.
  EXPECT_EQ(json::dumps(run(run_translate_action, R"([{"text": "a"}, 1])", provider)), unexpected);
  EXPECT_EQ(json::dumps(run(run_compress_translation_action, "[{", provider)), unexpected);
  EXPECT_FALSE(printed("Translation Error"));
  EXPECT_FALSE(printed("Compress Error"));
}

}  // namespace
}  // namespace qvn::translation
