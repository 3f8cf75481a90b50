/*
 * Drives run_main inside the test process, with handlers made by the tests, a console capture, a
 * fake HTTP server behind the cloud session and pipes as standard input. The fixture's run()
 * gathers the status, both streams and the order of prints and client closes, so one test can try
 * several command lines. Many cloud-mode checks first strip the warning line, whose timestamp
 * changes, and then compare the rest exactly. The final test checks the stage table directly.
 */
#include "cli/dispatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.h"
#include "local_providers/config.h"
#include "local_providers/errors.h"
#include "local_providers/probe_service.h"
#include "runtime/cloud_manager.h"
#include "testing/console_capture.h"
#include "testing/fake_http.h"

namespace qvn::cli {
namespace {

using json::Json;

// A pipe standing in for the shell's standard input; whatever the run does
// not read is still there afterwards.
class StdinPipe {
 public:
  // The data is written before anything reads, so it must fit the pipe's buffer or the constructor
  // would block. Closing the write end lets the reader see end of file.
  explicit StdinPipe(const std::string& data) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
  }
  ~StdinPipe() { ::close(read_fd); }
  // Called after a run to see what it left. Non-blocking mode is switched on only here, so the run
  // itself meets an ordinary blocking pipe.
  std::string rest() {
    ::fcntl(read_fd, F_SETFL, O_NONBLOCK);
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  int read_fd = -1;
};

struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> events;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Runs one command line and collects what it did, then empties the shared records; request
  // counts on server_ are not reset and add up within a test.
  Outcome run(std::vector<std::string> args, const ActionHandlers& handlers, int stdin_fd = -1) {
    DispatchContext context{handlers, startup_, cloud_, stdin_fd};
    Outcome r;
    r.status = run_main(args, context);
    r.out = capture_.out();
    r.err = capture_.err();
    // One event per printed unit, with the client closes in their place.
    const auto messages = capture_.messages();
    std::size_t close = 0;
    // The index runs one past the last message so that closes after the final print are recorded
    // too. With one printed message and a close point of 0 the result is "close", "out"; a close
    // point of 1 would give "out", "close".
    for (std::size_t i = 0; i <= messages.size(); ++i) {
      for (; close < close_points_.size() && close_points_[close] == i; ++close) r.events.push_back("close");
      if (i == messages.size()) break;
      if (i == 0 || messages[i].unit != messages[i - 1].unit)
        r.events.push_back(messages[i].stream == console::Stream::Out ? "out" : "err");
    }
    capture_.clear();
    close_points_.clear();
    return r;
  }

  // The cloud-mode warning line, whatever its timestamp.
  static std::string without_warning(const std::string& out) {
    const std::string warning = "] Warning: No --token provided. Backend will use local .env fallback.\n";
    auto at = out.find(warning);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.rfind("[", 0), 0u);
    // Returns the text unchanged when the warning is missing, since adding to npos would wrap
    // around.
    return at == std::string::npos ? out : out.substr(at + warning.size());
  }

  testing::ConsoleCapture capture_;
  std::vector<std::size_t> close_points_;  // messages printed before each client close
  StartupValues startup_;
  testing::FakeHttpServer server_;
  // server_ is declared before cloud_ because this initialiser asks it for the address. The
  // comparison subtracts 1 when the address ends in a slash, so "host/" becomes "host".
  runtime::CloudManager cloud_{server_.url("").substr(0, server_.url("").size() - (server_.url("").back() == '/'))};
};

std::string envelope_text(const std::string& json) { return "\n__JSON_START__\n" + json + "\n__JSON_END__\n\n"; }

TEST_F(DispatcherTest, UnknownActionAnswersWithAFailureResult) {
  ActionHandlers none;
  // The lookup is exact: upper case and a trailing blank both count as unknown, as does a name
  // without a row.
  for (const char* action : {"nope", "ASR", "vocal_daemon", "merge "}) {
    Outcome r = run({"--action", action, "--json"}, none);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_warning(r.out),
              envelope_text(R"({"success": false, "error": "Unknown action: )" + std::string(action) + R"("})"));
    EXPECT_EQ(r.err, "");
  }
  Outcome quiet = run({"--action", "nope"}, none);
  EXPECT_EQ(without_warning(quiet.out), "");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DispatcherTest, EveryActionNameReachesItsHandler) {
  const std::vector<std::string> names = {
      "asr", "test_asr", "translate", "translate_text", "compress_translation", "build_translation_context",
      "translation_context", "test_local_provider", "generate_single_tts", "tts", "generate_batch_tts",
      "vocal_separation", "combine_cue_audio", "render_timeline_preview", "merge", "merge_video",
      "export_subtitle_video", "analyze", "analyze_video", "transcode_video"};
  ActionHandlers handlers;
  // Same order as the dispatch table. Each slot's handler returns its own index, so a name wired
  // to the wrong member shows up as a wrong row.
  std::vector<ActionHandler*> slots = {
      &handlers.asr, &handlers.translate, &handlers.compress_translation, &handlers.build_translation_context,
      &handlers.test_local_provider, &handlers.generate_single_tts, &handlers.batch_tts, &handlers.vocal_separation,
      &handlers.combine_cue_audio, &handlers.render_timeline_preview, &handlers.merge,
      &handlers.export_subtitle_video, &handlers.analyze, &handlers.transcode_video};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    *slots[i] = [i](ActionRun& run) {
      Json r = Json::object();
      r["success"] = true;
      r["row"] = i;
      r["action"] = run.args.action;
      return r;
    };
  }
  // rows[k] is the slot expected for names[k]: "tts" and "generate_batch_tts" both expect 6, and
  // "transcode_video", the last name, expects 13.
  const std::vector<int> rows = {0, 0, 1, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 10, 10, 11, 12, 12, 13};
  ASSERT_EQ(names.size(), 20u);
  for (std::size_t k = 0; k < names.size(); ++k) {
    Outcome r = run({"--action", names[k], "--json"}, handlers);
    EXPECT_EQ(without_warning(r.out), envelope_text(R"({"success": true, "row": )" + std::to_string(rows[k]) +
                                                    R"(, "action": ")" + names[k] + R"("})"));
  }
}

TEST_F(DispatcherTest, HandlerFailuresBecomeResults) {
  ActionHandlers handlers;
  // The line break checks two paths: the trace keeps it as it is, while the envelope must hold it
  // as a backslash and an n so that the JSON stays on one line.
  handlers.asr = [](ActionRun&) -> Json { throw std::invalid_argument("坏的输入\n第二行"); };
  handlers.test_local_provider = local_providers::run_test_local_provider_action;
  handlers.merge = [](ActionRun&) -> Json { return nullptr; };
  // Results need not be objects; an array with a null field must come out unchanged, with 0.0
  // keeping its decimal.
  handlers.translate = [](ActionRun&) -> Json {
    return json::parse(R"([{"start": 0.0, "end": 1.5, "text": "hi", "speaker": null}])");
  };

  Outcome failed = run({"--action", "asr", "--json"}, handlers);
  std::string rest = without_warning(failed.out);
  // The stand-in for a stack trace is logged before the envelope.
  auto trace = rest.find("] Error: std::invalid_argument: 坏的输入\n第二行\n");
  ASSERT_NE(trace, std::string::npos) << rest;
  EXPECT_EQ(rest.substr(rest.find("\n__JSON_START__")),
            envelope_text(R"({"success": false, "error": "坏的输入\n第二行"})"));

  Outcome stub = run({"--action", "test_local_provider", "--json"}, handlers);
  EXPECT_NE(stub.out.find(envelope_text(
                R"x({"success": false, "error": "test_local_provider needs the provider envelope (--local_provider_stdin)"})x")),
            std::string::npos)
      << stub.out;

  Outcome unbuilt = run({"--action", "export_subtitle_video", "--json"}, handlers);
  EXPECT_NE(unbuilt.out.find(R"({"success": false, "error": "action 'export_subtitle_video' is not available)"),
            std::string::npos);
  EXPECT_EQ(unbuilt.out.find("Unknown action"), std::string::npos);

  Outcome nothing = run({"--action", "merge_video", "--json"}, handlers);
  EXPECT_EQ(without_warning(nothing.out), "");
  EXPECT_EQ(nothing.status, 0);

  Outcome array = run({"--action", "translate", "--json"}, handlers);
  EXPECT_EQ(without_warning(array.out),
            envelope_text(R"([{"start": 0.0, "end": 1.5, "text": "hi", "speaker": null}])"));
}

TEST_F(DispatcherTest, UsageErrorAndHelpPrintNoEnvelope) {
  ActionHandlers none;
  // Parsing fails before the action is looked up or the token is checked, so neither the
  // unknown-action answer nor the warning appears.
  Outcome usage = run({"--action", "nope", "--json", "--batch_size", "5.0"}, none);
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, usage_text() + "qvn-backend: error: argument --batch_size: invalid int value: '5.0'\n");

  Outcome help = run({"--help", "--action", "x"}, none);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, help_text());
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DispatcherTest, TokenStartsTheCloudSessionOnce) {
  // Answers the sync request that a token triggers; the count below shows that it is sent once.
  server_.set_default("GET", "/auth/config/keys", testing::Reply::json(Json::object()));
  ActionHandlers none;
  Outcome r = run({"--action", "nope", "--token", "tok-SECRET-1", "--json"}, none);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(cloud_.get_token(), "tok-SECRET-1");
  auto auth = server_.last_request().header("Authorization");
  EXPECT_NE(auth.value_or("").find("tok-SECRET-1"), std::string::npos);
  EXPECT_EQ(r.out.find("Warning: No --token"), std::string::npos);
  EXPECT_EQ(r.out.find("tok-SECRET-1"), std::string::npos);
  EXPECT_EQ(r.err.find("tok-SECRET-1"), std::string::npos);
  EXPECT_NE(r.out.find(envelope_text(R"({"success": false, "error": "Unknown action: nope"})")), std::string::npos);

  // An empty token counts as none, so the warning returns and the request total stays at 1.
  Outcome empty = run({"--action", "nope", "--token="}, none);
  EXPECT_NE(empty.out.find("Warning: No --token provided."), std::string::npos);
  EXPECT_EQ(server_.request_count(), 1u);
}

const std::string kEnvelopeLlm =
    R"({"schema_version": 1, "stage": "llm", "provider": {"base_url": "http://127.0.0.1:9/v1", "model": "m",
        "api_key": "sk-SECRET-2"}})";
const std::string kEnvelopeAsr =
    R"({"schema_version": 1, "stage": "asr", "provider": {"base_url": "http://127.0.0.1:9/v1", "model": "m"}})";

TEST_F(DispatcherTest, StandardInputGate) {
  ActionHandlers handlers;
  // Points into run_main's own local config, which is gone when the run returns, so later it may
  // only be compared with null.
  const local_providers::LocalProviderConfig* seen = nullptr;
  handlers.test_local_provider = [&seen](ActionRun& run) {
    seen = run.local_config;
    Json r = Json::object();
    r["success"] = true;
    r["stage"] = run.local_config->stage();
    return r;
  };
  // The text repeats the key from kEnvelopeLlm, so passing e.what() on would put it in the output
  // and break the exact comparison below.
  handlers.translate = [](ActionRun&) -> Json { throw std::runtime_error("internal detail sk-SECRET-2"); };

  const std::string refusal =
      R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "当前操作不支持本地服务。"})";
  // Real actions without a local route and names that are no action get the same refusal, because
  // the gate asks expected_stage_for before any lookup. Although a token is given, this branch
  // sends no request.
  for (const char* action : {"merge", "analyze", "vocal_separation", "vocal_daemon", "nope"}) {
    StdinPipe in(kEnvelopeLlm);
    Outcome r = run({"--action", action, "--local_provider_stdin", "--token", "t", "--json"}, handlers, in.read_fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, envelope_text(refusal)) << action;
    EXPECT_EQ(in.rest(), kEnvelopeLlm);  // standard input is not read
  }
  EXPECT_EQ(server_.request_count(), 0u);

  {
    StdinPipe in(kEnvelopeLlm);
    Outcome r = run({"--action", "merge", "--local_provider_stdin"}, handlers, in.read_fd);
    EXPECT_EQ(r.out, "");
  }
  {
    StdinPipe in(kEnvelopeAsr);
    Outcome r = run({"--action", "test_local_provider", "--local_provider_stdin", "--json"}, handlers, in.read_fd);
    EXPECT_EQ(r.out, envelope_text(R"({"success": true, "stage": "asr"})"));
    EXPECT_NE(seen, nullptr);
  }
  {
    // translate expects "llm" but the config says "asr", so reading it fails and the throwing
    // handler is never reached. The code matches the refusal's; the message is a different one.
    StdinPipe in(kEnvelopeAsr);
    Outcome r = run({"--action", "translate", "--local_provider_stdin", "--json"}, handlers, in.read_fd);
    EXPECT_EQ(r.out, envelope_text(
                         R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "本地服务配置与当前处理阶段不匹配。"})"));
  }
  {
    // A failure that is no local-provider error shows only the fixed text,
    // and nothing is logged in this mode.
    StdinPipe in(kEnvelopeLlm);
    Outcome r = run({"--action", "translate", "--local_provider_stdin", "--json"}, handlers, in.read_fd);
    EXPECT_EQ(r.out, envelope_text(
                         R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", "error": "本地服务返回了客户端无法处理的结果。"})"));
    EXPECT_EQ(r.err, "");
  }
}

// Stands for a provider client and notes, at each close, how many messages had been printed by
// then. run() turns those numbers into "close" events in the right place.
class CountingClient : public LocalProviderClient {
 public:
  CountingClient(int& closes, const testing::ConsoleCapture& capture, std::vector<std::size_t>& close_points)
      : closes_(closes), capture_(capture), close_points_(close_points) {}
  void close() override {
    ++closes_;
    close_points_.push_back(capture_.messages().size());
  }

 private:
  int& closes_;
  const testing::ConsoleCapture& capture_;
  std::vector<std::size_t>& close_points_;
};

TEST_F(DispatcherTest, ProviderClientIsClosedOnceBeforePrinting) {
  int closes = 0;
  ActionHandlers handlers;
  // Fails after handing over its client, so this covers closing on the error path; translate
  // covers the normal one. Both share closes, which is why the second run expects 2.
  handlers.asr = [&](ActionRun& run) -> Json {
    run.local_provider = std::make_unique<CountingClient>(closes, capture_, close_points_);
    throw local_providers::LocalProviderError("LOCAL_TIMEOUT", "本地服务超时", {}, {}, 504);
  };
  handlers.translate = [&](ActionRun& run) -> Json {
    run.local_provider = std::make_unique<CountingClient>(closes, capture_, close_points_);
    Json r = Json::object();
    r["success"] = true;
    return r;
  };
  const std::string asr_envelope = kEnvelopeAsr;
  {
    StdinPipe in(asr_envelope);
    Outcome r = run({"--action", "test_asr", "--local_provider_stdin", "--json"}, handlers, in.read_fd);
    EXPECT_EQ(closes, 1);
    // The close point is 0 because nothing was printed yet, so "close" comes before the single
    // printed envelope.
    EXPECT_EQ(r.events, (std::vector<std::string>{"close", "out"}));
    EXPECT_EQ(r.out, envelope_text(
                         R"({"success": false, "code": "LOCAL_TIMEOUT", "error_code": "LOCAL_TIMEOUT", "error": "本地服务超时", "http_status": 504})"));
  }
  {
    StdinPipe in(kEnvelopeLlm);
    Outcome r = run({"--action", "translate_text", "--local_provider_stdin", "--json"}, handlers, in.read_fd);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(r.events, (std::vector<std::string>{"close", "out"}));
  }
}

TEST(DispatchTable, StagesOfTheGate) {
  struct Case {
    const char* action;
    std::optional<std::string> stage;
  };
  // An empty stage and nullopt are different answers: the first accepts any config, the second
  // refuses the action. "Translate" gives nullopt because the comparison is case-sensitive.
  for (const Case& c : {Case{"translate", "llm"}, Case{"translate_text", "llm"}, Case{"compress_translation", "llm"},
                        Case{"build_translation_context", "llm"}, Case{"translation_context", "llm"},
                        Case{"asr", "asr"}, Case{"test_asr", "asr"}, Case{"tts", "tts"},
                        Case{"generate_batch_tts", "tts"}, Case{"generate_single_tts", "tts"},
                        Case{"test_local_provider", ""}, Case{"merge", std::nullopt},
                        Case{"combine_cue_audio", std::nullopt}, Case{"Translate", std::nullopt}}) {
    EXPECT_EQ(expected_stage_for(c.action), c.stage) << c.action;
  }
}

}  // namespace
}  // namespace qvn::cli
