/*
 * Puts the task submit and status routes and the speech gateway on the server that also issues
 * upload grants, so one address serves a whole recognition run. The constructor gives these three
 * routes default replies, and the scripting methods queue replies ahead of them. The static
 * builders shape the JSON bodies, and requests_to filters the shared recording by path.
 */
#include "testing/fake_recognition.h"

namespace qvn::testing {

// The class must declare store before cloud: cloud holds a reference to it, so store has to be
// constructed first and destroyed last.
FakeRecognitionCloud::FakeRecognitionCloud(std::string token) : cloud(store, std::move(token)) {
  FakeHttpServer& server = cloud.server();
  server.set_default("POST", SUBMIT_PATH, Reply::json({{"task_id", TASK_ID}}));
  server.set_default("GET", STATUS_PATH, running());
  server.set_default("POST", GATEWAY_PATH, Reply::json(deepgram_reply({{"Hello there.", 0.5, 1.25}})));
}

void FakeRecognitionCloud::script_tavro(const std::vector<Reply>& statuses) {
  for (const Reply& r : statuses) cloud.server().enqueue("GET", STATUS_PATH, r);
}

void FakeRecognitionCloud::enqueue_submit(Reply reply) { cloud.server().enqueue("POST", SUBMIT_PATH, std::move(reply)); }

void FakeRecognitionCloud::enqueue_gateway(Reply reply) {
  cloud.server().enqueue("POST", GATEWAY_PATH, std::move(reply));
}

std::vector<RecordedRequest> FakeRecognitionCloud::requests_to(const std::string& path) {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : cloud.server().requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::map<std::string, std::string> FakeRecognitionCloud::environment(const std::filesystem::path& home) const {
  return {{"QVN_AUTH_SERVER", cloud.url() + "/"},
          {"REQUESTS_CA_BUNDLE", store.ca_file()},
          {"HOME", home.string()},
          {"DEEPGRAM_ECS_URL", gateway_url()},
          {"DEEPGRAM_API_KEY", "dg-key"}};
}

Reply FakeRecognitionCloud::running() { return Reply::json({{"status", "RUNNING"}}); }

Reply FakeRecognitionCloud::succeeded(const json::Json& utterances) {
  return Reply::json({{"status", "SUCCEEDED"}, {"result", {{"utterances", utterances}}}});
}

// Fields of extra are merged last, so a "code" or "message" in it replaces the stock value and
// other keys are added. The headers are appended to those already in the reply.
Reply FakeRecognitionCloud::busy(const json::Json& extra, http::Headers headers) {
  json::Json body = {{"code", "ASR_BUSY"}, {"message", "gateway busy"}};
  for (const auto& [k, v] : extra.items()) body[k] = v;
  Reply r = Reply::json(body, 429);
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

// Times go into the sentences unchanged, while the texts are also joined with blanks: "Hello." and
// "Bye." give the transcript "Hello. Bye.". An empty list still yields one channel, alternative
// and paragraph, with an empty transcript and no sentences.
json::Json FakeRecognitionCloud::deepgram_reply(const std::vector<std::tuple<std::string, double, double>>& sentences) {
  json::Json list = json::Json::array();
  std::string transcript;
  for (const auto& [text, start, end] : sentences) {
    list.push_back({{"text", text}, {"start", start}, {"end", end}});
    transcript += (transcript.empty() ? "" : " ") + text;
  }
  return {{"metadata", {{"request_id", "dg-1"}}},
          {"results",
           {{"channels",
             json::Json::array({{{"alternatives",
                                  json::Json::array({{{"transcript", transcript},
                                                      {"paragraphs", {{"paragraphs", json::Json::array({{{"sentences", list}}})}}}}})}}})}}}};
}

json::Json FakeRecognitionCloud::sample_utterances() {
  return json::parse(R"([
    {"text": "大家好，欢迎收看今天的节目。", "start_time": 0, "end_time": 2400, "additions": {"speaker": "1"}},
    {"text": "谢谢，很高兴来到这里。", "start_time": 2600, "end_time": 4600, "additions": {"speaker": "2"}}
  ])");
}

}  // namespace qvn::testing
