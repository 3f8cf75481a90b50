/*
 * Runs one recognition task from audio file to cue list, in a single blocking call. The audio is
 * uploaded first, because the submit request refers to it by its object key; the submit reply
 * gives a task id, and the status address built from that id is polled until the task succeeds,
 * fails or the polls run out. The utterances of the result then go through _resegment_utterances.
 * Nothing is retried here: the first failure at any step leaves as an exception.
 */
#include "asr/tavro_client.h"

#include <stdexcept>
#include <string>

#include "asr/private_asr_upload.h"
#include "asr/recognition_audio.h"
#include "asr/resegment.h"
#include "base/console.h"
#include "base/http.h"
#include "base/paths.h"
#include "base/text.h"
#include "runtime/transfer_progress.h"

namespace qvn::asr {

namespace {

// Flushes after each line so that progress shows at once even when output is buffered; the polling
// sleeps for seconds between lines.
void log(const std::string& line) {
  console::print_line(line);
  console::flush();
}

// The reply of a request that did not fail, as JSON.
json::Json reply_json(http::Session& session, const http::Request& request) {
  // The status is checked before the body is parsed, so a 401 with a plain-text body is reported
  // as an HTTP error and not as bad JSON.
  http::Response response = session.send(request);
  http::raise_for_status(response);
  return response.json();
}

// Null for a missing key and also for a value that is no object, so callers need no type check
// first. The pointer leads into obj and is valid only while obj lives unchanged.
const json::Json* member(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

json::Json run_tavro_asr(const std::string& audio_path, const TavroRequest& request, const EngineSeams& seams) {
  // Checked before anything is printed or uploaded.
  if (!request.token || request.token->empty()) throw std::runtime_error("auth_token is required for Tavro ASR.");
  const std::string& token = *request.token;
  const std::string base = asr_auth_server();
  const http::Header authorization{"Authorization", "Bearer " + token};

  log("⬆️ TavroASR: Uploading audio to private OSS...");
  const std::string object_key = upload_to_private_asr_oss(audio_path, token, "tavro", seams.upload);
  log("✅ TavroASR: Private OSS upload done.");

  std::string format = paths::lower_extension(audio_path);
  while (!format.empty() && format.front() == '.') format.erase(0, 1);
  // "clip.M4A" gives "m4a"; a name without an extension is submitted as "m4a" too.
  if (format.empty()) format = "m4a";

  log(std::string("🚀 TavroASR: Submitting task via QVN cloud (diarize=") + (request.diarize ? "True" : "False") +
      ")...");
  runtime::report("asr_recognize", "音频上传完成，正在提交云端识别");

  json::Json body = json::Json::object();
  body["object_key"] = object_key;
  body["format"] = format;
  body["diarize"] = request.diarize;
  if (request.usage_context.is_object()) {
    // These come last and by assignment, so a context key named like one of the three above
    // replaces its value. A null context adds nothing.
    for (const auto& [key, value] : request.usage_context.items()) body[key] = value;
  }

  http::Session session;
  http::Request submit;
  submit.method = "POST";
  submit.url = base + "/auth/asr/tavro/submit";
  submit.headers = {authorization, {"Content-Type", "application/json"}};
  submit.body = http::json_body(body);
  submit.timeouts = http::Timeouts{30, 30};
  const json::Json submitted = reply_json(session, submit);

  const json::Json* task = member(submitted, "task_id");
  // A task id that is null or an empty text is refused like a missing one, since the status
  // address could not be built from it.
  if (!task || json::is_falsy(*task)) {
    throw std::runtime_error("TavroASR: no task_id in response: " + text::cut(json::py_str(submitted), 200));
  }
  const std::string task_id = json::py_str(*task);
  log("⌛ TavroASR: Task " + task_id + " submitted, polling...");
  runtime::report("asr_recognize", "云端正在识别音频，可等待结果；无需重新上传");

  http::Request poll;
  poll.url = base + "/auth/asr/tavro/status/" + task_id;
  poll.headers = {authorization};
  poll.timeouts = http::Timeouts{15, 15};
  // Empty means "not finished yet", which is what keeps the loop going; a finished task without
  // data must still set it.
  std::optional<json::Json> result;
  for (int i = 0; i < TAVRO_MAX_POLLS && !result; ++i) {
    // Waiting comes first, so the earliest status request goes out 4 s after the submit. With 240
    // rounds the waits add up to 960 s at most.
    seams.wait_clock().sleep(TAVRO_POLL_SECONDS);
    const json::Json status_reply = reply_json(session, poll);
    if (!status_reply.is_object()) {
      throw std::runtime_error("TavroASR: unexpected status reply: " + text::cut(json::py_str(status_reply), 200));
    }
    const json::Json* status_member = member(status_reply, "status");
    // A missing status becomes an empty text, which matches neither outcome below and so counts as
    // still running.
    const json::Json status = status_member ? *status_member : json::Json("");
    log("⌛ TavroASR: " + json::py_str(status) + "...");
    // The comparison is exact: "succeeded" in small letters keeps polling.
    if (status == "SUCCEEDED") {
      const json::Json* r = member(status_reply, "result");
      // A null or missing result becomes an empty object, which ends the loop and later gives an
      // empty cue list.
      result = r && !json::is_falsy(*r) ? *r : json::Json::object();
    } else if (status == "FAILED") {
      const json::Json* error = member(status_reply, "error");
      throw std::runtime_error("TavroASR task failed: " + (error ? json::py_str(*error) : std::string()));
    }
  }
  if (!result) throw std::runtime_error("TavroASR polling timed out");
  if (!result->is_object()) {
    throw std::runtime_error("TavroASR: the task result is not an object: " + text::cut(json::py_str(*result), 200));
  }
  const json::Json* utterances_member = member(*result, "utterances");
  const json::Json utterances = utterances_member ? *utterances_member : json::Json::array();
  json::Json cues = _resegment_utterances(utterances);
  // Used for the message only; a value that is no container is counted as 0.
  const std::size_t count = utterances.is_array() || utterances.is_object() ? utterances.size() : 0;
  log("✅ TavroASR: " + std::to_string(count) + " utterances → " + std::to_string(cues.size()) +
      " cues after re-segmentation.");
  return cues;
}

}  // namespace qvn::asr
