// Every cue of a batch through the user's clone-speech service on a small
// pool; one result line and one percentage per finished cue.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/paths.h"
#include "local_providers/workflows.h"
#include "runtime/media_probe.h"

namespace qvn::local_providers {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A record of the key/value pairs of head followed by those of the error's
// result (a key already in head keeps its place and takes the new value).
Json with_error(Json head, const std::exception& error) {
  // Kept in a named variable because items() refers to the object it is called on, which must
  // outlive the loop.
  const Json result = local_error_result(error);
  for (auto& [key, value] : result.items()) head[key] = value;
  return head;
}

// Points into task, so it is valid only as long as task is unchanged. A key holding null gives a
// non-null pointer; callers that treat null as missing must test for it.
const Json* member(const Json& task, const char* key) {
  auto it = task.find(key);
  return it == task.end() ? nullptr : &*it;
}

// task.get(key) or "" as text.
std::string text_or_empty(const Json& task, const char* key) {
  const Json* v = member(task, key);
  // A falsy value reads like a missing key, so callers can test for empty and move on to their
  // fallback.
  return v && !json::is_falsy(*v) ? json::py_str(*v) : std::string();
}

// A cue time of the manifest in seconds; one that reads as no number is a
// fault of the manifest, not of the service.
std::optional<double> seconds(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  try {
    return json::py_float(*value);
  } catch (const std::exception&) {
    // The conversion error stays nested inside the new one, so its cause is kept while callers see
    // an input fault.
    std::throw_with_nested(LocalProviderError(LOCAL_INPUT_INVALID, "配音条目格式无效。"));
  }
}

// Turns one cue into its result record. Errors from reading the times or from the service become a
// failed record here; an exception from plan_cue passes through to the worker, which reports it
// under the cue's position.
Json run_task(const LocalProviderConfig& config, const BatchTtsRequest& batch, std::size_t position,
              const Json& task) {
  if (!task.is_object()) {
    Json head = Json::object();
    head["success"] = false;
    head["index"] = position;
    return with_error(std::move(head), LocalProviderError(LOCAL_INPUT_INVALID, "配音条目格式无效。"));
  }
  const detail::CuePlan plan = detail::plan_cue(task, position, batch);
  const Json& index = plan.index;
  const std::string& output_path = plan.output_path;
  const std::optional<std::string>& reference = plan.reference;

  Json record;
  try {
    SingleTtsRequest single;
    single.text = text_or_empty(task, "text");
    single.output_path = output_path;
    single.language = text_or_empty(task, "language");
    if (single.language.empty()) single.language = batch.default_language;
    single.input_path = batch.input_path;
    // A malformed time throws inside this try, so it fails this cue alone and the service is not
    // called for it.
    single.start = seconds(plan.start ? &*plan.start : nullptr);
    single.duration = seconds(plan.duration ? &*plan.duration : nullptr);
    // A non-empty fixed reference suppresses the cue's own prompt text. With a missing or empty
    // reference the text is passed on.
    single.prompt_text = reference && !reference->empty() ? std::string() : text_or_empty(task, "prompt_text");
    single.fixed_reference_audio = reference;
    // Failure is signalled by an exception, so the success record below is built only once this
    // returns.
    run_local_single_tts(config, single);
    record = Json::object();
    record["success"] = true;
    record["index"] = index;
    record["audio_path"] = output_path;
    // The duration is an extra: an unknown one is written as null, and a probe that throws leaves
    // the key out. Neither turns the finished cue into a failure.
    try {
      const std::optional<double> measured = runtime::get_audio_duration(output_path);
      record["duration"] = measured ? Json(*measured) : Json(nullptr);
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    Json head = Json::object();
    head["index"] = index;
    // Replaces the record as a whole, so no field of a half-built success remains.
    record = with_error(std::move(head), e);
  }
  // Placed after the try so that a cue that failed in it carries the tag as well.
  if (!batch.progress_tag.empty()) record["tag"] = batch.progress_tag;
  return record;
}

}  // namespace

namespace detail {

// Settles index, output path, times and reference for one cue without calling the service. Times
// stay as raw JSON and are converted in run_task, where a bad one becomes that cue's error.
CuePlan plan_cue(const Json& task, std::size_t position, const BatchTtsRequest& batch) {
  CuePlan plan;
  plan.index = position;
  // Presence decides here, not the value: "index" wins over "original_index", and the position in
  // the list serves when both are missing.
  if (const Json* v = member(task, "index")) {
    plan.index = *v;
  } else if (const Json* o = member(task, "original_index")) {
    plan.index = *o;
  }
  plan.output_path = text_or_empty(task, "output_path");
  if (plan.output_path.empty()) plan.output_path = text_or_empty(task, "path");
  if (plan.output_path.empty()) {
    // With index 7 the file becomes dub_7.wav in the batch's output folder. The name uses the
    // index chosen above, so that has to be settled first.
    plan.output_path = paths::join(batch.output_dir, "dub_" + json::py_str(plan.index) + ".wav");
  }
  const Json* start = member(task, "start");
  const Json* duration = member(task, "duration");
  if (start && !start->is_null()) plan.start = *start;
  if (duration && !duration->is_null()) plan.duration = *duration;
  // An explicit duration wins over "end". Otherwise start 1.5 and end 4 give 2.5. A set plan.start
  // also guarantees that the start pointer used below is not null.
  if (!plan.duration && plan.start) {
    const Json* end = member(task, "end");
    if (end && !end->is_null()) {
      try {
        // Text that is no number leaves the duration unset here. The start was already stored, so
        // a bad one is still refused when run_task converts it.
        plan.duration = json::py_float(*end) - json::py_float(*start);
      } catch (const std::invalid_argument&) {
      }
    }
  }
  plan.reference = batch.fixed_reference_audio;
  // This marker takes the batch-wide reference away from a single cue, which also lets run_task
  // pass on the cue's own prompt text.
  if (const Json* source = member(task, "reference_source");
      source && source->is_string() && source->get_ref<const std::string&>() == "selected-original") {
    plan.reference.reset();
  }
  return plan;
}

}  // namespace detail

namespace {

// Workers finish in any order, so each record travels with its place in the request.
struct Finished {
  std::size_t position;
  Json record;
};

}  // namespace

// Workers take positions from a shared counter and queue their records; the calling thread alone
// prints them and sorts them into place. A failing cue yields a record and does not stop the
// batch.
Json run_local_batch_tts(const LocalProviderConfig& config, const BatchTtsRequest& request) {
  if (!request.tasks.is_array()) throw LocalProviderError(LOCAL_INPUT_INVALID, "本地批量配音清单格式无效。");
  if (request.output_dir.empty()) throw paths::OsError(ENOENT, request.output_dir);
  fs::create_directories(request.output_dir);
  const std::size_t total = request.tasks.size();
  if (total == 0) return Json::array();

  // At least one worker and no more than there are cues: a setting of 0 with 5 cues gives 1, a
  // setting of 8 with 3 cues gives 3.
  const std::size_t workers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(config.max_concurrency(), 1)), total);
  // Guards both next and finished. It is not held while a cue runs, or the workers would take
  // turns.
  std::mutex queue_mutex;
  std::condition_variable ready;
  std::deque<Finished> finished;
  std::size_t next = 0;

  auto worker = [&] {
    for (;;) {
      std::size_t position;
      {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (next >= total) return;
        position = next++;
      }
      Json record;
      // An exception leaving a thread function ends the process. The printing loop also waits for
      // exactly one record per position, so a lost one would block it.
      try {
        record = run_task(config, request, position, request.tasks[position]);
      } catch (const std::exception& e) {
        Json head = Json::object();
        head["index"] = position;
        record = with_error(std::move(head), e);
      }
      {
        std::lock_guard<std::mutex> lock(queue_mutex);
        finished.push_back({position, std::move(record)});
      }
      // One wake-up is enough because only the calling thread waits on this condition.
      ready.notify_one();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) pool.emplace_back(worker);
  // Declared after the queue, the mutex and the pool, so it is destroyed before them and the
  // threads are joined while the state they use still exists. If the loop below throws, this still
  // waits until the workers have gone through the remaining cues.
  struct Joiner {
    std::vector<std::thread>& pool;
    ~Joiner() {
      for (std::thread& t : pool) t.join();
    }
  } joiner{pool};

  std::vector<Json> records(total);
  std::mutex output_mutex;
  for (std::size_t done = 0; done < total;) {
    Finished item;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      // The condition is tested before sleeping and after each wake-up, which covers records
      // queued earlier and spurious wake-ups.
      ready.wait(lock, [&] { return !finished.empty(); });
      item = std::move(finished.front());
      finished.pop_front();
    }
    records[item.position] = std::move(item.record);
    std::lock_guard<std::mutex> lock(output_mutex);
    ++done;
    // Lines appear in the order of completion, whereas the returned array follows the request.
    console::print_line_flushed("[PARTIAL] " + json::dumps(records[item.position]));
    // Integer division rounds down: three cues print 33, 66 and 100, so 100 appears only with the
    // last one.
    console::print_line_flushed("[PROGRESS] " + std::to_string(done * 100 / total));
  }
  Json out = Json::array();
  for (Json& r : records) out.push_back(std::move(r));
  return out;
}

}  // namespace qvn::local_providers
