// The vendor cloud as recognition sees it, for tests of the engine routes
// and of the backend executable: the object store and upload grant of
// fake_oss.h, plus the Tavro task routes and the Deepgram gateway on the
// same loopback server. Replies are scripted; every request is recorded.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fake_http.h"
#include "testing/fake_oss.h"

namespace qvn::testing {

class FakeRecognitionCloud {
 public:
  static constexpr const char* TASK_ID = "t-1";
  static constexpr const char* GATEWAY_PATH = "/asr/deepgram/listen";
  static constexpr const char* SUBMIT_PATH = "/auth/asr/tavro/submit";
  static constexpr const char* STATUS_PATH = "/auth/asr/tavro/status/t-1";

  // token: the session token the cloud accepts.
  explicit FakeRecognitionCloud(std::string token = "T");

  std::string url() const { return cloud.url(); }
  std::string gateway_url() const { return cloud.url() + GATEWAY_PATH; }

  // Answers of the status route, once each in order (then the default:
  // RUNNING); the submit answers {"task_id": "t-1"} unless scripted.
  void script_tavro(const std::vector<Reply>& statuses);
  void enqueue_submit(Reply reply);
  // Gateway answers, once each in order; then the default (a sentence reply).
  void enqueue_gateway(Reply reply);

  std::vector<RecordedRequest> requests_to(const std::string& path);

  // The variables that point a run at this cloud: QVN_AUTH_SERVER,
  // REQUESTS_CA_BUNDLE, HOME (the upload's resume folder), DEEPGRAM_ECS_URL
  // and DEEPGRAM_API_KEY.
  std::map<std::string, std::string> environment(const std::filesystem::path& home) const;

  // Replies.
  static Reply running();
  static Reply succeeded(const json::Json& utterances);
  static Reply busy(const json::Json& extra = json::Json::object(), http::Headers headers = {});
  // A Deepgram pre-recorded reply of one paragraph with these sentences
  // (text, start, end).
  static json::Json deepgram_reply(const std::vector<std::tuple<std::string, double, double>>& sentences);
  // Two speakers' utterances as the vendor engine reports them.
  static json::Json sample_utterances();

  FakeObjectStore store;
  FakeVendorCloud cloud;
};

}  // namespace qvn::testing
