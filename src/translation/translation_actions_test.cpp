// The translation actions through the built backend, as the shell runs it,
// against the chat and translator fakes named in its environment.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "testing/backend_run.h"
#include "testing/fake_chat.h"
#include "testing/fake_local_service.h"
#include "testing/raw_tcp.h"
#include "testing/fake_translator.h"
#include "testing/temp_dir.h"

namespace qvn::translation {
namespace {

namespace fs = std::filesystem;
using json::Json;

// One backend run: its full standard output, the result taken from it, and its protocol lines.
struct Outcome {
  std::string out;
  Json result;
  // The "[PARTIAL] " and "[PROGRESS] " lines, in order.
  std::vector<std::string> protocol;
  // Searches for a substring anywhere in the output, not for a whole line. Callers add "] " in
  // front or a line break at the end to pin the position.
  bool has_line(std::string_view text) const { return out.find(text) != std::string::npos; }
};

// Starts the real executable for each call and gives it the fakes' addresses through its
// environment. The fakes live in the test process, so their counters show what the child actually
// requested.
class TranslationActions : public ::testing::Test {
 protected:
  // The check belongs here and not in a constructor, because GTEST_SKIP leaves the function by
  // returning. A skipped test also never reaches its body.
  void SetUp() override {
    if (!fs::exists(exe_)) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
    chat.set_responder(testing::stage_echo());
  }
  // The child's settings are given in full, with the proxies and the region set to empty and the
  // logs kept in the temporary directory.
  std::map<std::string, std::string> settings() const {
    return {{"SILICONFLOW_BASE_URL", chat.url("/v1")},
            {"SILICONFLOW_API_KEY", "sk-test"},
            {"LLM_MODEL", "m"},
            {"LLM_FALLBACK_MODEL", "fb"},
            {"LLM_PROXY_URL", ""},
            {"DEEPGRAM_PROXY_URL", ""},
            {"LLM_ECS_PROXY_DOMAIN", ""},
            {"TRANSLATOR_PROXY_URL", ""},
            {"MICROSOFT_TRANSLATOR_KEY", "ms-key"},
            {"MICROSOFT_TRANSLATOR_ENDPOINT", ms.endpoint()},
            {"MICROSOFT_TRANSLATOR_REGION", ""},
            {"QVN_LOG_DIR", (dir_ / "logs").string()}};
  }
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
          std::optional<std::string> input = std::nullopt) {
    args.push_back("--json");
    // std::map::merge leaves keys that already exist untouched, so a test that sets "LLM_MODEL" to
    // "" keeps the empty value.
    env.merge(settings());  // the test's own values win
    proc::Result r = testing::run_backend(args, dir_.path(), env, std::move(input));
    // The exit status is 0 even when the action fails, since failures are reported in the result;
    // callers check "success" themselves.
    EXPECT_EQ(r.status, 0) << r.error;
    Outcome out;
    out.out = r.output;
    out.result = testing::result_of(r.output);
    for (const std::string& line : testing::output_lines(r.output)) {
      if (line.rfind("[PARTIAL] ", 0) == 0 || line.rfind("[PROGRESS] ", 0) == 0) out.protocol.push_back(line);
    }
    return out;
  }
  // The extra "start" and "speaker" keys are there to show that an item's other fields come back
  // unchanged and in the same order.
  static Json segments(std::size_t n) {
    Json items = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      items.push_back({{"start", i * 2.5}, {"text", fmt::format("line {}", i)}, {"speaker", "A"}});
    }
    return items;
  }

  fs::path exe_ = testing::backend_path();
  testing::TempDir dir_;
  testing::FakeChatService chat{"sk-test"};
  testing::FakeTranslatorService ms;
};

TEST_F(TranslationActions, TranslateStreamsTheDraftThenPolishedChunks) {
  // The file is written to the directory the backend is run in, so a bare file name is enough for
  // --ref.
  dir_.write("segs.json", json::dumps(segments(25)));
  const Outcome r = run({"--action", "translate", "--ref", "segs.json", "--lang", "Chinese", "--progress_tag", "job-7"});

  Json expected = segments(25);
  for (auto& item : expected) item["text"] = "P:zh-Hans:" + item["text"].get<std::string>();
  EXPECT_EQ(json::dumps(r.result),
            json::dumps(Json{{"success", true}, {"segments", expected}, {"context_summary", "A brief."}}));

  Json drafts = Json::array();
  for (int i = 0; i < 25; ++i) drafts.push_back(fmt::format("zh-Hans:line {}", i));
  // Builds the exact event line, so the comparison below covers key order and spacing as well as
  // the values.
  auto polish = [&](int start, int n) {
    Json texts = Json::array();
    for (int i = start; i < start + n; ++i) texts.push_back(expected[i]["text"]);
    return "[PARTIAL] " + json::dumps(Json{{"stage", "polish"}, {"start", start}, {"total", 25}, {"texts", texts}, {"tag", "job-7"}});
  };
  // Each polish event is followed by its percentage: 10 of 25 lines is 40, 20 of 25 is 80. Nothing
  // else may appear among the protocol lines.
  EXPECT_EQ(r.protocol,
            (std::vector<std::string>{
                "[PARTIAL] " + json::dumps(Json{{"stage", "draft"}, {"start", 0}, {"total", 25}, {"texts", drafts}, {"tag", "job-7"}}),
                polish(0, 10), "[PROGRESS] 40", polish(10, 10), "[PROGRESS] 80", polish(20, 5), "[PROGRESS] 100"}));
  // The log lines around them, in order, before the envelope.
  std::size_t at = 0;
  // Each search begins where the previous text was found, so a line printed too early is not found
  // and the test fails. "__JSON_START__" comes last: the result follows all logs and events.
  for (std::string_view line : {"Translating 25 segments (style=fast) ...", "[Translate] WR Translator initial pass (25 lines) ...",
                                "[Translate] Initial pass done (25 lines)", "[PARTIAL] ", "[Translate] Building AI context brief ...",
                                "[Translate] Context brief ready (8 chars)", "[Translate] AI polish pass (style=fast) ...",
                                "[PROGRESS] 100", "[Translate] AI polish pass done", "__JSON_START__"}) {
    const std::size_t next = r.out.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << r.out;
    at = next;
  }
  // All 25 lines go to the translator service in one request.
  EXPECT_EQ(ms.request_count(), 1u);
  EXPECT_EQ(chat.call_count(), 4u);  // the brief and three polish requests

  // The alias gives the same result.
  chat.clear();
  // The alias run has no tag, and the results still agree because the tag appears only in events.
  EXPECT_EQ(json::dumps(run({"--action", "translate_text", "--ref", "segs.json", "--lang", "Chinese"}).result),
            json::dumps(r.result));
}

TEST_F(TranslationActions, TranslateDirectPathStreamsNothing) {
  // The second item has no limit and counts as 1, which makes the announced total 12 + 1 = 13.
  const Json input{{"segments", Json::array({{{"text", "Hello"}, {"max_chars", 12}}, {{"text", "World"}}})},
                   {"background_summary", " Brief given. "}};
  const Outcome r = run({"--action", "translate", "--input", json::dumps(input), "--lang", "Klingon", "--prompt_style", "professional"});
  // "max_chars" stays in the returned item, and the given summary is returned trimmed.
  EXPECT_EQ(json::dumps(r.result),
            R"({"success": true, "segments": [{"text": "T:Hello", "max_chars": 12}, {"text": "T:World"}], "context_summary": "Brief given."})");
  EXPECT_TRUE(r.protocol.empty());
  EXPECT_TRUE(r.has_line("Translating 2 segments (style=professional) ..."));
  EXPECT_TRUE(r.has_line("[Translate] Length budgets active (total 13 chars)"));
  EXPECT_TRUE(r.has_line("] WR translator does not support 'Klingon', using direct LLM translation\n"));
  EXPECT_EQ(ms.request_count(), 0u);
}

TEST_F(TranslationActions, InputReadingRules) {
  dir_.write("bom.json", "\xEF\xBB\xBF[{\"text\": \"a\"}]");
  // Windows and old Mac line ends are both turned into "\n" when the file is read, as the expected
  // "one\ntwo\nthree" shows.
  dir_.write("lines.txt", "one\r\ntwo\rthree");
  // The byte 0xFF can never occur in UTF-8. It stands at offset 2, the position that the error
  // message names.
  dir_.write("bad.txt", "ok\xFF");
  dir_.write("plain.txt", "from the file");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink("plain.txt", dir_ / "link.txt");
  struct Case {
    std::vector<std::string> args;
    std::string result;
  };
  // A --ref that names a readable file wins over --input. An empty name, an absent file or a
  // folder falls back to --input, and a link is followed. A file that exists but is not valid
  // UTF-8 is an error, without any fallback.
  const std::vector<Case> cases = {
      // A byte-order mark makes the file no JSON: one text, mark included.
      {{"--ref", "bom.json"}, R"({"success": true, "text": "T:)" "\xEF\xBB\xBF" R"([{\"text\": \"a\"}]"})"},
      {{"--ref", "lines.txt"}, R"({"success": true, "text": "T:one\ntwo\nthree"})"},
      {{"--ref", "folder", "--input", "typed"}, R"({"success": true, "text": "T:typed"})"},
      {{"--ref", "missing.json", "--input", "typed"}, R"({"success": true, "text": "T:typed"})"},
      {{"--ref", "", "--input", "typed"}, R"({"success": true, "text": "T:typed"})"},
      {{"--ref", "plain.txt", "--input", "typed"}, R"({"success": true, "text": "T:from the file"})"},
      {{"--ref", "link.txt"}, R"({"success": true, "text": "T:from the file"})"},
      {{}, R"({"success": true, "text": "T:"})"},
      {{"--ref", "bad.txt"},
       R"({"success": false, "error": "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // The unknown language selects direct translation, so the reply shows the text exactly as it
    // was read, behind the "T:" prefix.
    std::vector<std::string> args = {"--action", "translate", "--lang", "Klingon"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(json::dumps(run(args).result), c.result);
  }
  // The brief reads the marked file as one text; the compression fails on it.
  chat.clear();
  EXPECT_EQ(json::dumps(run({"--action", "translation_context", "--ref", "bom.json", "--lang", "German"}).result),
            R"({"success": true, "context_summary": "A brief."})");
  EXPECT_EQ(chat.calls().at(0).message("user"), "Source subtitles:\n\xEF\xBB\xBF[{\"text\": \"a\"}]");
  // Compression requires JSON, so the mark that merely turned the file into plain text for the
  // other actions is an error here.
  const Outcome compress = run({"--action", "compress_translation", "--ref", "bom.json", "--lang", "German"});
  EXPECT_EQ(compress.result["success"], false);
  EXPECT_TRUE(compress.has_line("] Compress Error: "));
}

TEST_F(TranslationActions, CompressStreamsChunksAndReturnsOutcomes) {
  // Both entries are dropped, but they still take up positions, so the first real cue is reported
  // with index 2.
  Json cues = Json::array({{{"current", "  "}}, "not a cue"});
  for (int i = 0; i < 30; ++i) {
    cues.push_back({{"cue_id", fmt::format("c{}", i)}, {"src", "source"}, {"current", fmt::format("Cue number {} is long", i)},
                    {"max_chars", i == 5 ? Json("abc") : Json(8)}});
  }
  // The first real cue loses its number. The responder then returns it as it is, and its 9
  // characters remain above the budget of 8.
  cues[2]["current"] = "Unchanged";
  dir_.write("cues.json", json::dumps(Json{{"segments", cues}, {"context_summary", "Brief."}}));
  // Rewrites that keep their number pass the checks.
  chat.set_responder([](const testing::ChatCall& call) {
    Json out = Json::array();
    const Json input = testing::batch_input(call).value();
    for (const auto& item : input) {
      const std::string current = item["current"].get<std::string>();
      // "Cue number 12 is long" has its first digit at 11 and the next space at 13, which gives
      // "Cue 12.", 7 characters and within the budget of 8.
      const std::size_t digits = current.find_first_of("0123456789");
      out.push_back(digits == std::string::npos ? current : "Cue " + current.substr(digits, current.find(' ', digits) - digits) + ".");
    }
    return testing::chat_content(json::dumps(out));
  });
  const Outcome r = run({"--action", "compress_translation", "--ref", "cues.json", "--lang", "English", "--progress_tag", "t"});
  // Three chunks of ten cues, each giving an event and then a percentage. Chunk k is found at
  // positions 2k and 2k + 1.
  ASSERT_EQ(r.protocol.size(), 6u);
  const int starts[] = {0, 10, 20};
  const char* percents[] = {"[PROGRESS] 33", "[PROGRESS] 66", "[PROGRESS] 100"};
  for (int k = 0; k < 3; ++k) {
    // Ten characters are the length of "[PARTIAL] "; the rest of the line is JSON.
    const Json event = json::parse(r.protocol[2 * k].substr(10));
    EXPECT_EQ(event["stage"], "compress");
    EXPECT_EQ(event["start"], starts[k]);
    EXPECT_EQ(event["total"], 30);
    EXPECT_EQ(event["texts"].size(), 10u);
    EXPECT_EQ(event["tag"], "t");
    EXPECT_EQ(r.protocol[2 * k + 1], percents[k]);
  }
  EXPECT_TRUE(r.has_line("[Compress] Adapting 30 overflowing line(s) for English ...\n"));
  EXPECT_TRUE(r.has_line("[Compress] Done: 28 shortened, 1 unchanged, 1 failed\n"));
  const Json& result = r.result;
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["total"], 30);
  EXPECT_EQ(result["shortened"], 28);
  EXPECT_EQ(result["unchanged"], 1);
  EXPECT_EQ(result["failed"], 1);
  // Only the unchanged cue counts. The failed cue has no usable budget to exceed.
  EXPECT_EQ(result["over_budget"], 1);
  ASSERT_EQ(result["segments"].size(), 30u);
  EXPECT_EQ(json::dumps(result["segments"][0]),
            R"({"index": 2, "cue_id": "c0", "expected_text": "Unchanged", "text": "Unchanged", "chars": 9, "max_chars": 8, "status": "unchanged", "over_budget": true, "reason": "over_budget"})");
  EXPECT_EQ(json::dumps(result["segments"][1]),
            R"({"index": 3, "cue_id": "c1", "expected_text": "Cue number 1 is long", "text": "Cue 1.", "chars": 6, "max_chars": 8, "status": "shortened", "over_budget": false})");
  // A budget that is no whole number fails its cue, not the action.
  EXPECT_EQ(json::dumps(result["segments"][5]),
            R"({"index": 7, "cue_id": "c5", "expected_text": "Cue number 5 is long", "text": "Cue number 5 is long", "chars": 20, "max_chars": 0, "status": "failed", "over_budget": false, "reason": "invalid_budget", "error": "缺少有效的压缩字数预算"})");
  // One request per chunk, so the failed cue caused no additional one.
  EXPECT_EQ(chat.call_count(), 3u);

  EXPECT_EQ(json::dumps(run({"--action", "compress_translation", "--input", "[]", "--lang", "English"}).result),
            R"({"success": false, "error": "没有需要压缩的字幕"})");
}

TEST_F(TranslationActions, ContextBriefActions) {
  // Both names must lead to the same action and the same request.
  for (const char* action : {"build_translation_context", "translation_context"}) {
    chat.clear();
    const Outcome r = run({"--action", action, "--input", R"([{"text": "first"}, {"text": " "}, {"text": "second"}])", "--lang", "German"});
    EXPECT_EQ(json::dumps(r.result), R"({"success": true, "context_summary": "A brief."})");
    EXPECT_TRUE(r.protocol.empty());
    ASSERT_EQ(chat.call_count(), 1u);
    EXPECT_EQ(chat.calls()[0].message("user"), "Source subtitles:\nfirst\nsecond");
  }
  chat.clear();
  // With no lines to describe there is nothing to ask the model, and the empty summary still
  // counts as success.
  EXPECT_EQ(json::dumps(run({"--action", "build_translation_context", "--lang", "German"}).result),
            R"({"success": true, "context_summary": ""})");
  EXPECT_EQ(chat.call_count(), 0u);
}

TEST_F(TranslationActions, FailuresAreResults) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string result;
    std::string log;
  };
  // The log prefix tells where a failure arose: "Error: " when the action could not start,
  // "Translation Error: " once the driver was working. The first two rows pass an empty list,
  // which alone would not cause this error, so the configuration is checked before the input. The
  // language row needs a custom raw string delimiter because its text contains a closing
  // parenthesis followed by a quote.
  const std::vector<Case> cases = {
      {{"--action", "translate", "--input", "[]", "--lang", "German"}, {{"LLM_MODEL", ""}},
       R"({"success": false, "error": "LLM Configuration incomplete."})", "] Error: "},
      {{"--action", "compress_translation", "--input", "[]", "--lang", "German"}, {{"SILICONFLOW_API_KEY", ""}},
       R"({"success": false, "error": "LLM Configuration incomplete."})", "] Error: "},
      {{"--action", "translation_context", "--input", "x"}, {},
       R"x({"success": false, "error": "No target language given (--lang)"})x", "] Error: "},
      {{"--action", "translate", "--input", R"([{"text": "a"}, 2])", "--lang", "German"}, {},
       R"({"success": false, "error": "Segment 1 is not an object"})", "] Translation Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const Outcome r = run(c.args, c.env);
    EXPECT_EQ(json::dumps(r.result), c.result);
    EXPECT_TRUE(r.has_line(c.log)) << r.out;
  }
}

// Standard-input mode: every model call goes to the user's own service
// through the local client, over one connection; nothing reaches the cloud
// fakes.
TEST_F(TranslationActions, LocalProviderRouteThroughTheUsersService) {
  testing::FakeLocalService local;
  // The connection details and both secrets reach the backend through standard input. Each secret
  // contains "KEY", so a single search can find either of them in the output.
  const std::string envelope =
      testing::local_envelope(local.url("/v1"), Json{{"api_key", "sk-local-KEY"}, {"headers", {{"X-Trace", "hdr-KEY"}}}});
  dir_.write("segs.json", json::dumps(segments(25)));
  const Outcome t = run({"--action", "translate", "--ref", "segs.json", "--lang", "Chinese", "--progress_tag", "job",
                         "--local_provider_stdin"},
                        {}, envelope);
  ASSERT_EQ(t.result["success"], true) << t.out;
  ASSERT_EQ(t.result["segments"].size(), 25u);
  // The direct path: batches of ten, no first pass, brief or polish, no events.
  Json expected = segments(25);
  for (auto& item : expected) item["text"] = "T:" + item["text"].get<std::string>();
  EXPECT_EQ(json::dumps(t.result), json::dumps(Json{{"success", true}, {"segments", expected}, {"context_summary", ""}}));
  EXPECT_TRUE(t.protocol.empty());
  const auto calls = local.calls(testing::LocalRoute::Chat);
  // 25 lines in batches of ten make three requests.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    const Json body = call.body();
    EXPECT_EQ(body["model"], "local-model");
    EXPECT_EQ(body["stream"], false);
    EXPECT_FALSE(body.contains("enable_thinking"));
    EXPECT_EQ(call.request.header("Authorization"), "Bearer sk-local-KEY");
    EXPECT_EQ(call.request.header("X-Trace"), "hdr-KEY");
    // An equal client port on all requests shows that they came over the same connection.
    EXPECT_EQ(call.request.remote_port, calls[0].request.remote_port);  // one connection
  }

  Json cues = Json::array();
  for (int i = 0; i < 12; ++i) cues.push_back({{"current", fmt::format("Cue {} is long", i)}, {"max_chars", 6}});
  const Outcome c = run({"--action", "compress_translation", "--input", json::dumps(cues), "--lang", "Chinese",
                         "--local_provider_stdin"},
                        {}, envelope);
  EXPECT_EQ(c.result["success"], true) << c.out;
  EXPECT_EQ(c.result["shortened"], 12);
  // The last cue belongs to the second chunk, so this shows that replies of later chunks reach
  // their own cues.
  EXPECT_EQ(c.result["segments"][11]["text"], "Cue.");
  // 10 of 12 cues is 83.3, cut to 83.
  EXPECT_EQ(testing::with_prefix(c.protocol, "[PROGRESS] "),
            (std::vector<std::string>{"[PROGRESS] 83", "[PROGRESS] 100"}));

  const Outcome b = run({"--action", "build_translation_context", "--input", "some words", "--lang", "Chinese",
                         "--local_provider_stdin"},
                        {}, envelope);
  EXPECT_EQ(json::dumps(b.result), R"({"success": true, "context_summary": "A brief."})");

  for (const Outcome* o : {&t, &c, &b}) {
    // Searches the complete output, logs and events included, and not just the result.
    EXPECT_EQ(o->out.find("KEY"), std::string::npos) << o->out;
    for (const std::string& line : testing::output_lines(o->out)) {
      // A time stamp would begin with the year, so "[2" at the start of a line gives it away.
      EXPECT_NE(line.rfind("[2", 0), 0u) << line;  // no time-stamped log lines in this mode
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "backend.log"));
  EXPECT_EQ(chat.request_count(), 0u);
  EXPECT_EQ(ms.request_count(), 0u);
}

TEST_F(TranslationActions, LocalProviderFailuresHaveTheLocalForm) {
  testing::FakeLocalService local;
  const Json secrets = {{"api_key", "sk-local-KEY"}, {"headers", {{"X-Trace", "hdr-KEY"}}}};
  const std::string envelope = testing::local_envelope(local.url("/v1"), secrets);
  const std::string input = json::dumps(segments(3));
  struct Case {
    std::string name;
    // Left empty where the failure happens before the service could answer.
    std::optional<testing::Reply> reply;
    std::string envelope;
    std::string result;
  };
  // Takes a port that refuses connections, so the attempt fails at once instead of waiting for a
  // timeout.
  const std::string unreachable =
      testing::local_envelope("http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/v1", secrets);
  // Declares English as the only language, so the request for Chinese is rejected before anything
  // is sent.
  const std::string listed = testing::local_envelope(
      local.url("/v1"),
      Json{{"language_capability",
            {{"mode", "list"}, {"source", "manual"}, {"items", Json::array({Json{{"language", "English"}, {"request_value", "en"}}})}}}});
  // Text returned by the service appears in "user_detail" with the secrets replaced. The "echo"
  // row is a well-formed list of the right length, yet one text equal to a configured header value
  // is enough to reject the entire reply.
  const std::vector<Case> cases = {
      {"status", testing::status_reply(401, "wrong key sk-local-KEY"), envelope,
       R"({"success": false, "code": "LOCAL_AUTH_FAILED", "error_code": "LOCAL_AUTH_FAILED", )"
       R"("error": "本地服务请求失败（HTTP 401）。", "user_detail": "wrong key [REDACTED]", "http_status": 401})"},
      {"not an array", testing::chat_content("no list here"), envelope,
       R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", )"
       R"("error": "本地语言模型没有返回 JSON 字符串数组。", "user_detail": "no list here"})"},
      {"echo", testing::chat_content("[\"hdr-KEY\", \"b\", \"c\"]"), envelope,
       R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", )"
       R"("error": "本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。", "user_detail": "[\"[REDACTED]\", \"b\", \"c\"]"})"},
      {"unreachable", std::nullopt, unreachable,
       R"({"success": false, "code": "LOCAL_ENDPOINT_UNREACHABLE", "error_code": "LOCAL_ENDPOINT_UNREACHABLE", )"
       R"("error": "无法连接本地服务，请确认服务和端口已经启动。"})"},
      {"language", std::nullopt, listed,
       R"({"success": false, "code": "LOCAL_LANGUAGE_UNSUPPORTED", "error_code": "LOCAL_LANGUAGE_UNSUPPORTED", )"
       R"("error": "当前本地配置未声明支持“Chinese”，请检查语言映射。"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Drops the requests of the previous row, since the counts below refer to one run.
    local.clear();
    if (k.reply) local.enqueue(testing::LocalRoute::Chat, *k.reply);
    const Outcome r =
        run({"--action", "translate", "--input", input, "--lang", "Chinese", "--local_provider_stdin"}, {}, k.envelope);
    EXPECT_EQ(json::dumps(r.result), k.result);
    EXPECT_EQ(r.out.find("KEY"), std::string::npos) << r.out;
    if (k.name == "language") {
      EXPECT_EQ(local.request_count(), 0u);
    }
    if (k.name == "status") {
      EXPECT_EQ(local.request_count(), 1u);  // one attempt, no fallback model
    }
  }
  // A local failure never falls back to the cloud service.
  EXPECT_EQ(chat.request_count(), 0u);
}

}  // namespace
}  // namespace qvn::translation
