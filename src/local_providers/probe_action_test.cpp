// The provider probe through the built backend, as the shell runs it: the
// envelope on standard input, the fake local service on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/backend_run.h"
#include "testing/fake_local_service.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace qvn::local_providers {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FakeLocalService;
using testing::LocalRoute;

// Gives each test a fresh folder as the backend's working place and a way to run the probe in it.
// Logs are directed into the same folder, so files_text() can search them for leaked credentials
// along with whatever else the run wrote there.
class ProbeAction : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
  // own for the backend.
  void SetUp() override {
    if (!fs::exists(testing::backend_path())) GTEST_SKIP() << "qvn-backend is built only when QVN_DIRS is empty";
  }
  // Runs the backend to its end with the envelope as its standard input; extra arguments go after
  // the fixed ones. The service addressed by the envelope has to be listening before this is
  // called.
  proc::Result probe(const std::string& envelope, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--action", "test_local_provider", "--local_provider_stdin", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_backend(args, dir_.path(), {{"QVN_LOG_DIR", (dir_ / "logs").string()}}, envelope);
  }
  // Every file the run left in its folder, read whole.
  std::string files_text() const {
    // Joins the contents without separators, which is enough for a substring search. Directories
    // are skipped because they have no content to read.
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file()) all += testing::read_file(entry.path());
    }
    return all;
  }
  testing::TempDir dir_;
};

// Covers one service per protocol, from the envelope through to the printed JSON, and checks what
// each service was asked.
TEST_F(ProbeAction, PrintsTheProbeResult) {
  FakeLocalService service;
  service.set_models({"local-model", "other"});
  proc::Result r = probe(testing::local_envelope(service.url("/v1"), Json{{"api_key", "sk-probe"}}));
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(json::dumps(testing::result_of(r.output)),
            R"({"success": true, "stage": "llm", "protocol": "openai", "models": ["local-model", "other"], )"
            R"("configured_model_available": true})");
  // Standard-input mode prints the result alone.
  EXPECT_EQ(r.output, "\n__JSON_START__\n" + json::dumps(testing::result_of(r.output)) + "\n__JSON_END__\n");
  // One probe costs one request. The API key of the envelope arrives as a bearer token.
  ASSERT_EQ(service.calls().size(), 1u);
  EXPECT_EQ(service.calls()[0].request.target, "/v1/models");
  EXPECT_EQ(service.calls()[0].request.header("Authorization"), "Bearer sk-probe");

  // The tts envelope names no endpoint path, so the capabilities document is looked for below the
  // default "/tts/generate" under "/api".
  FakeLocalService tts;
  tts.set_languages(Json{{"mode", "list"}, {"items", Json::array({Json{{"language", "English"}, {"request_value", "en"}}})}});
  proc::Result t = probe(testing::local_envelope(tts.url("/api"), Json::object(), "tts"));
  EXPECT_EQ(json::dumps(testing::result_of(t.output)),
            R"({"success": true, "stage": "tts", "protocol": "qvn_tts_v1", "models": ["local-model"], )"
            R"("configured_model_available": true, "language_capability": {"mode": "list", "source": "advertised", )"
            R"("items": [{"language": "English", "request_value": "en"}]}})");
  EXPECT_EQ(tts.calls().at(0).request.target, "/api/tts/generate/capabilities");
}

// The set-up demo's own stand-in service passes the probe it is shown with.
TEST_F(ProbeAction, TheDemoServiceDeclaresItsLanguagesInTheAcceptedShape) {
  // The demo is a separate program found in the build tree, so it may be absent, in which case the
  // test is skipped.
  const fs::path demo = fs::path(QVN_BINARY_DIR) / "tools" / "demo_local_services";
  if (!fs::exists(demo)) GTEST_SKIP() << "the demo services need cpp-httplib";
  const fs::path transcript = dir_.write("transcript.json", R"({"segments": []})");
  // The service picks its port itself and reports it through the file, which avoids a clash with a
  // fixed port. The transcript may be empty because the probe never asks for a transcription.
  testing::BackgroundProcess service(
      {demo.string(), "--transcript", transcript.string(), "--port-file", (dir_ / "port").string()});
  // The process starts in the background, so the probe has to wait for the port file; before that
  // there is no address to put into the envelope.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir_ / "port"); }));
  // Stripping removes a line end the file may carry, which would otherwise land in the middle of
  // the URL.
  const std::string port = text::strip(testing::read_file(dir_ / "port"));
  proc::Result r = probe(testing::local_envelope("http://127.0.0.1:" + port + "/v1", Json{{"model", "demo-voice"}}, "tts"));
  EXPECT_EQ(json::dumps(testing::result_of(r.output)),
            R"({"success": true, "stage": "tts", "protocol": "qvn_tts_v1", "models": ["demo-voice"], )"
            R"("configured_model_available": true, "language_capability": {"mode": "list", "source": "advertised", )"
            R"("items": [{"language": "Spanish", "request_value": "es"}]}})")
      << r.output << r.error;
}

// Three services fail in different ways: one answers with the credentials it received, one refuses
// with status 401 and quotes them, one redirects. The probe must report the right code and leave
// no credential in its output, its error stream or its files.
TEST_F(ProbeAction, FailuresHaveTheLocalFormAndNoSecretLeaks) {
  // Every value contains "LEAK", so a single search finds the API key, the custom header and the
  // cookie.
  const Json secrets = {{"api_key", "sk-LEAK-1"}, {"headers", {{"X-Api-Token", "hdr-LEAK-2"}, {"Cookie", "c=LEAK-3"}}}};
  FakeLocalService echo;
  echo.set_echo(true);
  FakeLocalService failing;
  failing.set_default(LocalRoute::Models, testing::status_reply(401, "bad key sk-LEAK-1 / hdr-LEAK-2"));
  FakeLocalService redirecting;
  redirecting.set_default(LocalRoute::Models, redirecting.redirect());
  struct Case {
    std::string base;
    std::string result;
  };
  // Expected texts are searched for within the result. The 401 case spells out the full object,
  // because it also fixes the masked detail and the HTTP status; the other two fix just the code.
  const std::vector<Case> cases = {
      {echo.url("/v1"), R"("code": "LOCAL_RESPONSE_INVALID")"},
      {failing.url("/v1"),
       R"({"success": false, "code": "LOCAL_AUTH_FAILED", "error_code": "LOCAL_AUTH_FAILED", )"
       R"("error": "本地服务请求失败（HTTP 401）。", "user_detail": "bad key [REDACTED] / [REDACTED]", "http_status": 401})"},
      {redirecting.url("/v1"), R"("code": "LOCAL_ENDPOINT_FORBIDDEN")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    proc::Result r = probe(testing::local_envelope(c.base, secrets));
    const std::string result = json::dumps(testing::result_of(r.output));
    EXPECT_NE(result.find(c.result), std::string::npos) << result;
    // The three sources are searched together, so a credential written to a log fails the test
    // even when the printed result is masked.
    EXPECT_EQ((r.output + r.error + files_text()).find("LEAK"), std::string::npos) << r.output << r.error;
  }
  // A redirect is refused without being followed; following it would send the credential headers
  // to another address.
  EXPECT_EQ(redirecting.redirect_target_hits(), 0u);
  EXPECT_NE(echo.calls().at(0).request.header("X-Api-Token"), std::nullopt);  // the echo did hold them
}

// No service is started here: the missing envelope must be reported before a client is even built.
TEST_F(ProbeAction, WithoutAnEnvelopeNoServiceIsAsked) {
  proc::Result r = testing::run_backend({"--action", "test_local_provider", "--json"}, dir_.path(),
                                        {{"QVN_LOG_DIR", (dir_ / "logs").string()}});
  const Json result = testing::result_of(r.output);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], "test_local_provider needs the provider envelope (--local_provider_stdin)");
}

}  // namespace
}  // namespace qvn::local_providers
