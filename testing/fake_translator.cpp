/*
 * Answers translate requests on both routes with one handler that checks credentials, content
 * type, query and body in that order and returns an error at the first mismatch. Only a request
 * that passes takes the front entry of the queue, which either supplies the reply or lets a
 * translation go ahead. The queue and the transform are shared with the test's thread and guarded
 * by one mutex.
 */
#include "testing/fake_translator.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace qvn::testing {

namespace {

// Keeps empty pieces, so n line feeds give n + 1 lines: "a\n" yields "a" and "", and an empty
// string yields one empty line.
std::vector<std::string> split_lf(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t lf = s.find('\n', from);
    out.push_back(s.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
    if (lf == std::string::npos) return out;
    from = lf + 1;
  }
}

Reply error_reply(int status, std::string_view message) {
  return Reply::json(json::Json{{"error", {{"code", status * 100}, {"message", std::string(message)}}}}, status);
}

// The first match wins, and a missing key reads the same as an empty value, so handle can reject
// both with one test.
std::string query_value(const RecordedRequest& r, std::string_view key) {
  for (const auto& [k, v] : r.query) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

FakeTranslatorService::FakeTranslatorService() : FakeTranslatorService(Options{}) {}

FakeTranslatorService::FakeTranslatorService(Options options)
    : options_(std::move(options)),
      transform_([](const std::string& line, const std::string& to) { return to + ":" + line; }) {
  server_.on("POST", std::string(kProxyPath), [this](const RecordedRequest& r) { return handle(r, true); });
  server_.on("POST", std::string(kDirectPath), [this](const RecordedRequest& r) { return handle(r, false); });
}

void FakeTranslatorService::set_transform(Transform transform) {
  std::lock_guard lock(mutex_);
  transform_ = std::move(transform);
}

void FakeTranslatorService::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::move(reply), false});
}

void FakeTranslatorService::enqueue_merged_lines() {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::nullopt, true});
}

// An entry with neither reply nor merge just uses up a turn: this call followed by enqueue gives
// the scripted reply to the second accepted request.
void FakeTranslatorService::enqueue_translation() {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::nullopt, false});
}

Reply FakeTranslatorService::handle(const RecordedRequest& request, bool proxy) {
  if (proxy) {
    if (request.header("Authorization") != "Bearer " + options_.token) return error_reply(401, "bad token");
  } else {
    if (request.header("Ocp-Apim-Subscription-Key") != options_.key) return error_reply(401, "bad key");
    if (options_.region && request.header("Ocp-Apim-Subscription-Region") != *options_.region) {
      return error_reply(401, "bad region");
    }
  }
  if (request.header("Content-Type") != "application/json") return error_reply(415, "expected JSON");
  const std::string to = query_value(request, "to");
  if (query_value(request, "api-version") != "3.0" || to.empty()) return error_reply(400, "bad query");
  json::Json body;
  try {
    body = json::parse(request.body);
  } catch (const std::exception&) {
    return error_reply(400, "body is not JSON");
  }
  if (!body.is_array() || body.size() != 1 || !body[0].is_object() || !body[0].contains("Text") ||
      !body[0]["Text"].is_string()) {
    return error_reply(400, "expected [{\"Text\": ...}]");
  }

  std::unique_lock lock(mutex_);
  bool merge = false;
  if (!queue_.empty()) {
    Scripted next = std::move(queue_.front());
    queue_.pop_front();
    if (next.reply) return *next.reply;
    merge = next.merge;
  }
  // Working on a copy lets the transform run without the lock, so it may itself call set_transform
  // or an enqueue method without deadlock.
  const Transform transform = transform_;
  lock.unlock();

  const std::vector<std::string> src = split_lf(body[0]["Text"].get<std::string>());
  std::string text;
  json::Json src_len = json::Json::array();
  json::Json trans_len = json::Json::array();
  for (std::size_t i = 0; i < src.size(); ++i) {
    const bool last = i + 1 == src.size();
    const std::string t = transform(src[i], to);
    text += t;
    if (!last) text += (merge && i == 0) ? " " : "\n";
    // Each length but the last counts the separator after its line. With the default transform,
    // "Hi\nYou" to "de" becomes "de:Hi\nde:You", with source lengths 3 and 3 and translated
    // lengths 6 and 6. A merge swaps the first line feed for one blank, so the numbers stay the
    // same; a single line has no separator to swap.
    src_len.push_back(text::length(src[i]) + (last ? 0 : 1));
    trans_len.push_back(text::length(t) + (last ? 0 : 1));
  }
  json::Json translation = {{"text", text}, {"to", to}};
  if (query_value(request, "includeSentenceLength") == "true") {
    translation["sentLen"] = {{"srcSentLen", src_len}, {"transSentLen", trans_len}};
  }
  return Reply::json(json::Json::array(
      {json::Json{{"detectedLanguage", {{"language", "en"}, {"score", 1.0}}},
                  {"translations", json::Json::array({translation})}}}));
}

}  // namespace qvn::testing
