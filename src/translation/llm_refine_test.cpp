// The polish and compression passes over real loopback HTTP (and the
// in-process local client), with an injected clock.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "local_providers/errors.h"
#include "runtime/cloud_manager.h"
#include "testing/console_capture.h"
#include "testing/fake_chat.h"
#include "testing/fake_local_chat.h"
#include "testing/scoped_env.h"
#include "translation/llm.h"
#include "translation/llm_test_util.h"
#include "translation/output_guards.h"

namespace qvn::translation {
namespace {

using json::Json;
using local_providers::LocalProviderError;
using testing::ChatCall;
using testing::chat_content;
using testing::FakeChatService;
using testing::FakeLocalChatProvider;
using testing::Reply;
using testing::ScopedEnv;
using test::numbered;

// Checks how the translator polishes draft subtitles and shortens lines to a character budget,
// both in chunks of up to ten cues. The fixture points the settings at a fake chat server; a test
// scripts replies or installs a responder, runs a batch, then compares the returned lines,
// progress reports, log output and recorded requests. Cloud faults are expected to cost a chunk or
// a single line, which keeps its earlier text, while a faulty reply from a local provider ends the
// batch with an error. Responders build replies from the cues in the request, so they fit a chunk
// of ten or a shorter last one.
std::vector<ScopedEnv::Entry> direct_settings(const FakeChatService& chat) {
  return {{"LLM_PROXY_URL", std::nullopt},        {"DEEPGRAM_PROXY_URL", std::nullopt},
          {"LLM_ECS_PROXY_DOMAIN", std::nullopt}, {"LLM_PROXY_PLACEHOLDER_KEY", std::nullopt},
          {"SILICONFLOW_BASE_URL", chat.url("/v1")}, {"SILICONFLOW_API_KEY", "sk-test"},
          {"LLM_MODEL", "m"},                     {"LLM_FALLBACK_MODEL", "fb"}};
}

// Polish replies: "P:" + each draft.
Reply polish_echo(const ChatCall& call) {
  Json out = Json::array();
  const Json input = testing::batch_input(call).value();
  // The "P:" mark tells model output from a kept draft: "mehr 0" comes back as "P:mehr 0" when the
  // reply was used and as "mehr 0" when the draft was kept. Numbers in the draft survive, so the
  // echo does not trip the check on dropped numbers.
  for (const auto& item : input) out.push_back("P:" + item["draft"].get<std::string>());
  return chat_content(json::dumps(out));
}

class RefineTest : public test::TranslatorFixture {
 protected:
  std::vector<ChatCall> calls_of(std::string_view model = "m") const {
    std::vector<ChatCall> out;
    for (auto& c : chat.calls()) {
      if (c.model == model) out.push_back(c);
    }
    return out;
  }
  // Member order matters: the base class has already built the chat server whose address goes into
  // the settings, and the settings must be in place before the translator below is constructed.
  ScopedEnv env{direct_settings(chat)};
  LLMTranslator translator{options()};
};

// ---- polish ---------------------------------------------------------------

TEST_F(RefineTest, PolishSendsTenCuesPerRequestAndReportsEachChunk) {
  chat.set_responder(polish_echo);
  std::vector<std::string> texts = numbered(25, "line");
  // The first source line carries the names used as prompt placeholders. If the prompt were filled
  // after the cues were inserted, these would be replaced and the message comparison below would
  // fail.
  texts[0] = "统一 {lang} {input} 0";
  const std::vector<std::string> drafts = numbered(25, "draft");
  std::vector<std::pair<std::size_t, std::vector<std::string>>> progress;
  const auto out = translator.polish_batch(
      texts, drafts, "Chinese", "fast",
      [&](std::size_t start, const std::vector<std::string>& chunk) { progress.emplace_back(start, chunk); });

  std::vector<std::string> expected;
  for (const auto& d : drafts) expected.push_back("P:" + d);
  EXPECT_EQ(out, expected);
  ASSERT_EQ(progress.size(), 3u);
  // 25 cues split into 10, 10 and 5, so the chunks start at 0, 10 and 20. The short last chunk
  // shows that the remainder is sent without padding.
  const std::size_t starts[] = {0, 10, 20}, sizes[] = {10, 10, 5};
  const auto calls = chat.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(progress[k].first, starts[k]);
    EXPECT_EQ(progress[k].second, std::vector<std::string>(expected.begin() + starts[k],
                                                           expected.begin() + starts[k] + sizes[k]));
    const Json& p = calls[k].payload;
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    // The expected order is not alphabetical, so this comparison relies on the JSON type keeping
    // keys in the order they were inserted. It also fails if a further key is added to the
    // request.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "enable_thinking"}));
    EXPECT_EQ(p["temperature"], 0.3);
    EXPECT_EQ(p["enable_thinking"], false);
    ASSERT_EQ(p["messages"].size(), 2u);
    // No budgets were passed, so the system prompt must end with the complete-meaning rule. The
    // budget rule takes its place only when usable budgets are given, as the prompt style test
    // below shows.
    EXPECT_EQ(calls[k].message("system"), fill_prompt(polish_preset("fast").system, "Chinese") +
                                              std::string(COMPLETE_MEANING_RULE));
    Json items = Json::array();
    // The cues are rebuilt from the chunk's own range of the inputs, so a chunk that sent its
    // neighbour's lines would not match. Without budgets an item has just these two keys.
    for (std::size_t i = starts[k]; i < starts[k] + sizes[k]; ++i) items.push_back({{"src", texts[i]}, {"draft", drafts[i]}});
    EXPECT_EQ(calls[k].message("user"),
              fmt::format("This is batch {} of 3 from the same video.\n", k + 1) +
                  "Polish these draft translations into fluent Chinese. Return a JSON array of strings only.\n\n" +
                  json::dumps(items));
  }
  // Placeholders inside a subtitle reach the model as they are.
  EXPECT_NE(calls[0].message("user").find("\"统一 {lang} {input} 0\""), std::string::npos);
}

TEST_F(RefineTest, PolishEmptyInputSendsNothing) {
  bool called = false;
  EXPECT_TRUE(translator.polish_batch({}, {}, "Chinese", "fast", [&](auto, const auto&) { called = true; }).empty());
  EXPECT_EQ(chat.call_count(), 0u);
  EXPECT_FALSE(called);
}

TEST_F(RefineTest, PolishPromptStylesBriefAndTightFlags) {
  chat.set_responder(polish_echo);
  // One row per prompt variant. Here budgets_active is the expected result, not an input: it says
  // whether the budgets are to change the prompt. Unknown and empty styles are expected to fall
  // back to "fast".
  struct Case {
    std::string style;
    std::string_view expected_style;
    std::string brief;
    std::vector<std::int64_t> budgets;
    bool budgets_active;
  };
  const std::vector<std::string> texts = {"a", "b", "c", "d", "e"};
  // Drafts of 4 UTF-16 units, 5 units, 4 units (two emoji), and two more.
  const std::vector<std::string> drafts = {"abcd", "abcde", "\U0001F600\U0001F600", "abcdefgh", "abcdefgh"};
  const std::vector<Case> cases = {
      {"fast", "fast", "", {}, false},
      {"standard", "standard", "Synopsis: x", {4, 4, 3, 0, -1}, true},
      {"professional", "professional", "", {4, 4}, false},  // another length: ignored
      {"bogus", "fast", "B", {4, 4, 4, 4, 4}, true},
      {"", "fast", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    chat.clear();
    // Five cues fit one chunk, so each row makes a single request. The rows differ only in style,
    // brief and budgets; the empty braces stand for no progress callback.
    translator.polish_batch(texts, drafts, "German", c.style, {}, c.brief, c.budgets);
    const auto calls = chat.calls();
    ASSERT_EQ(calls.size(), 1u);
    const PromptPreset& preset = polish_preset(c.expected_style);
    EXPECT_EQ(calls[0].message("system"), fill_prompt(preset.system, "German") +
                                              std::string(c.budgets_active ? BUDGET_RULE : COMPLETE_MEANING_RULE));
    const Json& messages = calls[0].payload["messages"];
    // The brief travels as its own user message between the system prompt and the request. An
    // empty brief adds no message at all, which leaves two instead of three.
    if (c.brief.empty()) {
      EXPECT_EQ(messages.size(), 2u);
    } else {
      ASSERT_EQ(messages.size(), 3u);
      EXPECT_EQ(messages[1]["role"], "user");
      EXPECT_EQ(messages[1]["content"],
                "Background brief for this video (synopsis, terminology, speakers, tone). Follow its term "
                "translations and tone consistently:\n" +
                    c.brief);
    }
    // Finding the text at position 0 makes this a prefix check. The template is filled with an
    // empty input, so the cues that follow are left to the check below.
    EXPECT_EQ(calls[0].last_message("user").find("This is batch 1 of 1 from the same video.\n" +
                                                 fill_prompt(preset.user_tmpl, "German", "")),
              0u);
    std::vector<bool> tight;
    const Json input = testing::batch_input(calls[0]).value();
    // Only the presence of the key is recorded, not its value. Cues within their budget are
    // expected to lack it altogether.
    for (const auto& item : input) tight.push_back(item.contains("tight"));
    if (c.style == "standard") {
      // At the budget: no; one unit over: yes; an emoji counts 2; 0 and -1 never.
      EXPECT_EQ(tight, (std::vector<bool>{false, true, true, false, false}));
    } else if (c.style == "bogus") {
      // The budget is 4 for every cue and the draft lengths are 4, 5, 4, 8 and 8, so the second,
      // fourth and fifth are over. The emoji draft is exactly at 4 because each emoji takes two
      // units.
      EXPECT_EQ(tight, (std::vector<bool>{false, true, false, true, true}));
    } else {
      EXPECT_EQ(tight, std::vector<bool>(5, false));
    }
  }
}

TEST_F(RefineTest, PolishCloudFaultsKeepTheFallbackTexts) {
  // Chunk one: three cues under test and seven fillers; chunk two: two cues.
  std::vector<std::string> texts = {"Call 911 now", "Second line", "Third line"};
  std::vector<std::string> drafts = {"Ruf 911 an", "   ", "Dritte Zeile"};
  // Nine fillers bring the batch to twelve cues: "mehr 0" to "mehr 6" complete the first chunk,
  // and "mehr 7" and "mehr 8" form the second.
  for (int i = 0; i < 9; ++i) {
    texts.push_back(fmt::format("more {}", i));
    drafts.push_back(fmt::format("mehr {}", i));
  }
  // A failed chunk keeps each draft, or the source where the draft is blank.
  const std::vector<std::string> fallback = {"Ruf 911 an", "Second line", "Dritte Zeile"};
  // Puts the three lines under test in front of seven good filler replies. The count then matches
  // the chunk of ten, so the reply gets past the length check and its lines are judged one by one.
  auto lines = [](std::vector<Json> first) {
    Json out(first);
    for (int i = 0; i < 7; ++i) out.push_back(fmt::format("P:mehr {}", i));
    return chat_content(json::dumps(out));
  };
  struct Case {
    std::string name;
    Reply reply;
    std::vector<std::string> expected;
    std::string log;
  };
  const std::string failed = "[PolishTranslation] Chunk failed, keeping machine draft: ";
  // The first four rows lose the whole chunk. In "bad lines" each of the three lines is refused
  // for its own reason: the first drops 911, the second is empty and the third is a number. "Good
  // lines" also shows that blanks around a line are trimmed.
  const std::vector<Case> cases = {
      {"nine for ten", chat_content(R"(["a", "b", "c", "d", "e", "f", "g", "h", "i"])"), fallback,
       failed + "Polish length mismatch. Expected 10, got 9; keeping the entire draft chunk.\n"},
      {"an object", chat_content(R"({"a": 1})"), fallback, failed + "Polish parse failed: not a list\n"},
      {"refused", Reply::text("bad request", 400), fallback, failed + "PolishTranslation request failed"},
      {"no JSON body", Reply::text("<html>", 200), fallback, failed},
      {"bad lines", lines({"Ruf jetzt an", "", 5}), fallback, "[PolishTranslation] Rejected"},
      {"good lines", lines({"Ruf 911 sofort an", "  Zwei  ", "Drei"}), {"Ruf 911 sofort an", "Zwei", "Drei"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat.clear();
    console.clear();
    // The scripted reply answers the first chunk; the second is then answered by the echo
    // responder. That is how one faulty reply can be followed by a good one within the same batch.
    chat.script("m", {c.reply});
    chat.set_responder(polish_echo);
    std::vector<std::string> out = translator.polish_batch(texts, drafts, "German");
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3), c.expected);
    // Tells a lost chunk from lost lines. When the chunk fails, its filler stays "mehr 0"; when
    // only single lines are refused, the filler beside them still takes the reply and reads
    // "P:mehr 0".
    EXPECT_EQ(out[3], c.expected == fallback && c.name != "bad lines" ? "mehr 0" : "P:mehr 0");
    EXPECT_EQ(out[10], "P:mehr 7");  // the next chunk is still sent
    EXPECT_EQ(out[11], "P:mehr 8");
    if (!c.log.empty()) {
      EXPECT_NE(console.out().find(c.log), std::string::npos) << console.out();
    }
  }
}

TEST_F(RefineTest, PolishLocalModeRefusesFaultyReplies) {
  struct Case {
    std::string name;
    Json content;  // the reply's message content; null: a reply without choices
    std::string message;
  };
  // Ten lines for the first chunk of ten, the second one blank.
  Json ten = Json::array();
  // Ten entries get the reply past the count check, so the blank second entry is what must be
  // refused. With a cloud model a blank line would just keep its draft.
  for (int i = 0; i < 10; ++i) ten.push_back(i == 1 ? " " : "x");
  const std::vector<Case> cases = {
      {"count", R"(["a"])", "本地语言模型返回的润色结果数量与输入不一致。"},
      {"object", R"({"a": 1})", "本地语言模型没有返回润色结果数组。"},
      {"no choices", nullptr, "本地语言模型返回的润色结果无法解析。"},
      {"empty line", json::dumps(ten), std::string(EMPTY_TRANSLATION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLocalChatProvider provider;
    if (c.content.is_null()) {
      // The error text carries a made-up secret, so the user_detail check below can show that the
      // provider's own wording is not passed on to the user.
      provider.enqueue(Json{{"error", "sk-local-SECRET-1 down"}});
    } else {
      provider.enqueue_content(c.content);
    }
    auto o = options();
    // The translator is handed a plain pointer, so the provider is declared first and is destroyed
    // after the translator that uses it.
    o.local_provider = &provider;
    LLMTranslator local(o);
    int progress = 0;
    try {
      // Twelve cues would need two chunks. The fault is in the first, so one recorded payload and
      // no progress report show that the batch stopped there.
      local.polish_batch(numbered(12, "s"), numbered(12, "d"), "German", "fast", [&](auto, const auto&) { ++progress; });
      ADD_FAILURE() << "no error";
    } catch (const LocalProviderError& e) {
      EXPECT_EQ(e.code(), "LOCAL_RESPONSE_INVALID");
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.user_detail().find("SECRET"), std::string::npos);
    }
    EXPECT_EQ(provider.payloads.size(), 1u);  // no later chunk
    EXPECT_EQ(progress, 0);
    // Stops the test here if nothing was sent, because the next line reads the first payload and
    // would otherwise index an empty list.
    ASSERT_FALSE(provider.payloads.empty());
    EXPECT_EQ(provider.payloads[0]["model"], "local-model");
  }
  // In local mode a line that drops a number is accepted.
  FakeLocalChatProvider provider;
  provider.enqueue_content(R"(["Ruf an"])");
  auto o = options();
  o.local_provider = &provider;
  LLMTranslator local(o);
  EXPECT_EQ(local.polish_batch({"Call 911"}, {"Ruf 911 an"}, "German"), std::vector<std::string>{"Ruf an"});
}

TEST_F(RefineTest, ProgressErrorsNeverStopAPass) {
  chat.set_responder(polish_echo);
  auto throwing = [](auto, const auto&) { throw std::runtime_error("pipe closed"); };
  // Twelve cues make two chunks, so the callback throws after the first while there is still work
  // to do. Getting all twelve lines back shows that the error is swallowed and the second chunk
  // still runs.
  EXPECT_EQ(translator.polish_batch(numbered(12, "s"), numbered(12, "d"), "German", "fast", throwing).size(), 12u);
  chat.set_responder([](const ChatCall& call) {
    Json out = Json::array();
    const Json input = testing::batch_input(call).value();
    for (const auto& item : input) out.push_back(item["current"]);
    return chat_content(json::dumps(out));
  });
  std::vector<Json> items(12, Json{{"src", "s"}, {"current", "Same words."}, {"max_chars", 3}});
  const auto outcomes = translator.compress_batch(items, "English", "", throwing);
  ASSERT_EQ(outcomes.size(), 12u);
  // The last cue belongs to the second chunk. Its "unchanged" status comes from the echoed text,
  // so that chunk was really answered and not marked as failed.
  EXPECT_EQ(outcomes[11]["status"], "unchanged");
}

// ---- compression ----------------------------------------------------------

// Replies by current text: the rewrite given for each cue.
struct Rewrites {
  std::map<std::string, Json> by_current;
  Reply operator()(const ChatCall& call) const {
    Json out = Json::array();
    const Json input = testing::batch_input(call).value();
    for (const auto& item : input) {
      auto it = by_current.find(item["current"].get<std::string>());
      out.push_back(it == by_current.end() ? item["current"] : it->second);
    }
    return chat_content(json::dumps(out));
  }
};

TEST_F(RefineTest, CompressionOutcomeForEveryReason) {
  const std::string smile = "\U0001F600";
  struct Case {
    std::string current;
    Json max_chars;  // null: key absent
    Json reply;
    std::string status, reason, text, error;
    std::int64_t budget;
  };
  const std::string long_line = "We will all meet at the old station tomorrow morning.";  // 53
  // The letter at the end of each line keeps the lookup keys distinct. The common rewrite is 35
  // units long: it fits budgets of 40 and 35, but at 34 it is still used and marked over budget.
  // An echoed 55-unit line is "over_budget" at 20, while a longer reply at 60 is "not_shorter" and
  // the current text stays. Budgets may come as text or numbers: " 30 " gives 30, 30.9 is cut to
  // 30 and true counts as 1. "12.5" gives 0, yet the echoed line is still reported as unchanged.
  const std::vector<Case> cases = {
      {long_line + " a", 40, "We'll meet at the station tomorrow.", "shortened", "", "We'll meet at the station tomorrow.", "", 40},
      {long_line + " b", 35, "We'll meet at the station tomorrow.", "shortened", "", "We'll meet at the station tomorrow.", "", 35},
      {long_line + " c", 34, "We'll meet at the station tomorrow.", "shortened", "over_budget", "We'll meet at the station tomorrow.", "", 34},
      {long_line + " d", 20, long_line + " d", "unchanged", "over_budget", long_line + " d", "", 20},
      {long_line + " e", 60, long_line + " e!", "unchanged", "not_shorter", long_line + " e", "", 60},
      {long_line + " f", "abc", "We meet tomorrow.", "failed", "invalid_budget", long_line + " f", "缺少有效的压缩字数预算", 0},
      {long_line + " g", -5, "We meet tomorrow.", "failed", "invalid_budget", long_line + " g", "缺少有效的压缩字数预算", 0},
      {long_line + " h", nullptr, "We meet tomorrow.", "failed", "invalid_budget", long_line + " h", "缺少有效的压缩字数预算", 0},
      {long_line + " i", "12.5", long_line + " i", "unchanged", "not_shorter", long_line + " i", "", 0},
      {long_line + " j", " 30 ", "We meet tomorrow.", "shortened", "", "We meet tomorrow.", "", 30},
      {long_line + " k", 30.9, 7, "failed", "invalid_result_type", long_line + " k", "模型返回了非文本结果，已保留原译文", 30},
      {long_line + " l", true, Json{{"text", ""}, {"draft", "Ok."}}, "shortened", "over_budget", "Ok.", "", 1},
      {long_line + " m", 30, Json{{"text", "We meet."}, {"draft", "x"}}, "shortened", "", "We meet.", "", 30},
      {long_line + " n", 30, Json{{"other", "x"}}, "failed", "empty_result", long_line + " n", "模型返回空文本，已保留原译文", 30},
      {long_line + " o", 30, "\u3000 We meet soon. \u3000", "shortened", "", "We meet soon.", "", 30},
      {long_line + " p", 30, "We meet\u202e soon.", "failed", "unsafe_result_text", long_line + " p", "模型返回文本包含不安全控制字符，已保留原译文", 30},
      {"Call 911 before 10 pm tonight, please.", 30, "Call before 10 pm.", "failed", "protected_entities_changed",
       "Call 911 before 10 pm tonight, please.", _protected_entity_error("Call 911 before 10 pm tonight, please.", "Call before 10 pm."), 30},
      {"You can leave the room whenever you like.", 30, "Leave the room.", "failed", "meaning_regression",
       "You can leave the room whenever you like.",
       _meaning_regression_error("You can leave the room whenever you like.", "Leave the room.", "English"), 30},
      {smile + smile + smile + smile, 4, smile + smile, "shortened", "", smile + smile, "", 4},
      {smile + smile + smile + smile + " ", 4, smile + smile + smile, "shortened", "over_budget", smile + smile + smile, "", 4},
  };
  Rewrites rewrites;
  std::vector<Json> items;
  for (const auto& c : cases) {
    rewrites.by_current[c.current] = c.reply;
    Json item{{"src", "source"}, {"current", c.current}};
    // Leaves the key out only for the row that has a null budget and expects "invalid_budget", so
    // that row covers a missing key and not a null value.
    if (!c.max_chars.is_null() || c.reason != "invalid_budget") item["max_chars"] = c.max_chars;
    items.push_back(item);
  }
  chat.set_responder(rewrites);
  const auto outcomes = translator.compress_batch(items, "English");
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.current);
    // Lengths are in UTF-16 units. Three emoji count as 6 and exceed a budget of 4, though they
    // are only three characters; two emoji count as 4 and just fit.
    const auto chars = static_cast<std::int64_t>(_text_length(c.text));
    Json expected{{"status", c.status}, {"text", c.text}, {"chars", chars}, {"max_chars", c.budget},
                  {"over_budget", c.budget > 0 && chars > c.budget}};
    if (!c.reason.empty()) expected["reason"] = c.reason;
    if (!c.error.empty()) expected["error"] = c.error;
    // Comparing the dumped text also checks the key order and catches extra keys. So "reason" and
    // "error" must be added last, in that order, and be absent when they are empty.
    EXPECT_EQ(json::dumps(outcomes[i]), json::dumps(expected));
  }
  // These two expected errors come from the guard functions themselves. An empty one would drop
  // "error" from the expected outcome and hide a guard that found nothing. The indexes refer to
  // the 911 row and the "You can leave" row, so they must move if rows are inserted before them.
  EXPECT_FALSE(cases[16].error.empty());
  EXPECT_FALSE(cases[17].error.empty());
}

TEST_F(RefineTest, CompressionRequestsAndChunkFailures) {
  Rewrites rewrites;
  // The table is empty, so each line is echoed back and the test can concentrate on what was sent.
  chat.set_responder(rewrites);
  std::vector<Json> items;
  for (int i = 0; i < 25; ++i) items.push_back({{"src", fmt::format("源 {}", i)}, {"current", fmt::format("Line number {} here.", i)}, {"max_chars", 5}, {"extra", 1}});
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  translator.compress_batch(items, "English", "The brief",
                            [&](std::size_t start, const std::vector<Json>& chunk) { progress.emplace_back(start, chunk.size()); });
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 10}, {10, 10}, {20, 5}}));
  const auto calls = chat.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].message("system"), text::replace_all(COMPRESS_SYSTEM, "{lang}", "English"));
  EXPECT_EQ(calls[0].payload["temperature"], 0.3);
  // The third request holds the last five cues, 20 to 24, and shows that the brief goes with later
  // chunks too, not just the first.
  const Json& messages = calls[2].payload["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["content"],
            "Background brief for this video (synopsis, terminology, speakers, tone). Keep term translations and "
            "tone consistent:\nThe brief");
  Json sent = Json::array();
  // Only the source and the current text are expected in the request. The budget and the unrelated
  // "extra" key stay behind.
  for (int i = 20; i < 25; ++i) sent.push_back({{"src", fmt::format("源 {}", i)}, {"current", fmt::format("Line number {} here.", i)}});
  EXPECT_EQ(messages[2]["content"],
            "Rewrite each line into the shortest natural spoken English that still says everything it says now, "
            "as a complete sentence. Return a JSON array of strings only.\n\n" +
                json::dumps(sent));

  // Nine rewrites for ten cues fail the chunk; the next chunk still goes.
  chat.clear();
  console.clear();
  chat.script("m", {chat_content(R"(["a","b","c","d","e","f","g","h","i"])")});
  // Twelve cues leave ten for the chunk that fails and two for the one that follows.
  items.resize(12);
  const auto outcomes = translator.compress_batch(items, "English");
  const std::string warning = "[CompressTranslation] Warning: Length mismatch. Expected 10, got 9.";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(outcomes[i]["status"], "failed");
    EXPECT_EQ(outcomes[i]["reason"], "upstream_error");
    EXPECT_EQ(outcomes[i]["error"], warning);
    EXPECT_EQ(outcomes[i]["text"], items[i]["current"]);
    // A failed cue still reports its size against its budget: "Line number 0 here." has 19 units
    // and the limit is 5.
    EXPECT_EQ(outcomes[i]["over_budget"], true);
  }
  EXPECT_EQ(outcomes[10]["reason"], "over_budget");
  // Two requests for two chunks: the reply of the wrong length was not asked for again.
  EXPECT_EQ(chat.call_count(), 2u);
  // The warning is expected twice in a row in the log, first by itself and then as the reason for
  // keeping the chunk's text.
  EXPECT_NE(console.out().find(warning + "\n[CompressTranslation] Chunk failed, keeping current text: " + warning + "\n"),
            std::string::npos);

  // A refused request fails its chunk the same way.
  chat.clear();
  chat.script("m", {Reply::text("no", 401)});
  const auto refused = translator.compress_batch({items[0]}, "English");
  EXPECT_EQ(refused[0]["reason"], "upstream_error");
  EXPECT_NE(refused[0]["error"].get<std::string>().find("HTTP 401"), std::string::npos);
}

TEST_F(RefineTest, CompressionLocalModeRefusesFaultyRepliesAndSkipsContentChecks) {
  struct Case {
    std::string name;
    Json content;
    std::string message;
  };
  // Ten rewrites for the first chunk of ten, the second one faulty.
  auto ten_with = [](Json bad) {
    Json ten = Json::array();
    // The faulty entry sits second among good ones, so a check that looked only at the first entry
    // would miss it. The full ten entries get the reply past the count check.
    for (int i = 0; i < 10; ++i) ten.push_back(i == 1 ? bad : Json("a"));
    return json::dumps(ten);
  };
  const std::vector<Case> cases = {
      {"count", R"(["a"])", "本地语言模型返回的压缩结果数量与输入不一致。"},
      {"object", R"({"a": 1})", "本地语言模型没有返回压缩结果数组。"},
      {"no choices", nullptr, "本地语言模型返回的压缩结果无法解析。"},
      {"number", ten_with(5), "本地语言模型返回了非文本压缩结果。"},
      {"blank", ten_with(Json{{"text", " "}}), "本地语言模型返回了空压缩结果。"},
  };
  std::vector<Json> items(12, Json{{"src", "s"}, {"current", "A long line of words."}, {"max_chars", 5}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLocalChatProvider provider;
    if (c.content.is_null()) {
      provider.enqueue(Json{{"id", 1}});
    } else {
      provider.enqueue_content(c.content);
    }
    auto o = options();
    o.local_provider = &provider;
    LLMTranslator local(o);
    try {
      // The second chunk of two cues must not be requested once the first reply is refused. The
      // single payload counted below confirms it.
      local.compress_batch(items, "English");
      ADD_FAILURE() << "no error";
    } catch (const LocalProviderError& e) {
      EXPECT_EQ(e.code(), "LOCAL_RESPONSE_INVALID");
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(provider.payloads.size(), 1u);
  }
  FakeLocalChatProvider provider;
  // The first rewrite has a control character and turns 10 into 9; the second drops "can". Similar
  // changes are refused in the cloud tests above, but here both rewrites must come through as they
  // are. Each has 11 units, well under the budget of 20, so length plays no part.
  provider.enqueue_content(R"(["Call\u0007 at 9.", "Call at 10."])");
  auto o = options();
  o.local_provider = &provider;
  LLMTranslator local(o);
  // These cues have no "src" key, so the call also shows that compression works from the current
  // text alone.
  const auto outcomes = local.compress_batch(
      {Json{{"current", "Please call us at 10 tonight."}, {"max_chars", 20}},
       Json{{"current", "You can call us at 10 tonight."}, {"max_chars", 20}}},
      "English");
  EXPECT_EQ(outcomes[0]["status"], "shortened");
  EXPECT_EQ(outcomes[0]["text"], "Call\u0007 at 9.");
  EXPECT_EQ(outcomes[1]["status"], "shortened");
}

}  // namespace
}  // namespace qvn::translation
