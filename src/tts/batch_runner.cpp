/*
 * Runs a batch of speech tasks and hands each outcome to the caller's callback. The run settles
 * the reference audio and the worker count first; for VClone it then runs one leader task per
 * shared reference on the calling thread, and the remaining tasks go to a thread pool. Pool
 * threads push completions into a queue that the calling thread drains, so the callback and
 * results_ stay on that thread. Blocked groups are recorded before the pool starts, which lets
 * pool threads read them without a lock.
 */
#include "tts/batch_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/console.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "tts/batch_run.h"
#include "tts/errors.h"
#include "tts/routing.h"
#include "tts/single_synthesis.h"
#include "tts/task_fields.h"

namespace qvn::tts {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A fixed number of threads taking jobs first in, first out. Going away
// drops the jobs not started and waits for the running ones.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    {
      // stop_ changes under the mutex so that a thread between testing the wait condition and
      // falling asleep cannot miss the notification.
      std::lock_guard<std::mutex> lk(mutex_);
      stop_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lk(mutex_);
        cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
        // Tested before the queue is touched: after a stop the queue is empty, and front() would
        // be invalid.
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the mutex so that other threads can take jobs meanwhile. An exception
      // escaping a job would end the process, so jobs must catch what their work throws.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last so that the mutex, condition variable, queue and flag exist before the
  // constructor starts threads that use them.
  std::vector<std::thread> threads_;
};

// What a pool thread hands back: the worker's result, or the text of the
// error that escaped it.
struct Completion {
  // Position in run_pool's submitted_index, not in the task list. With tasks 0 and 2 of four run
  // as leaders, tasks 1 and 3 are submissions 0 and 1.
  std::size_t submission = 0;
  // Empty when the worker threw; error then holds the text.
  std::optional<Json> result;
  std::string error;
};

// Hands completions over in the order they finish, not the order of submission. pop blocks until
// an entry arrives, so the reader must pop no more often than the writers push.
class CompletionQueue {
 public:
  void push(Completion c) {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      done_.push_back(std::move(c));
    }
    cv_.notify_one();
  }
  Completion pop() {
    std::unique_lock<std::mutex> lk(mutex_);
    cv_.wait(lk, [this] { return !done_.empty(); });
    Completion c = std::move(done_.front());
    done_.pop_front();
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Completion> done_;
};

// The index a result is reported under when its worker gave none.
Json canonical_index(const Json& task, std::size_t position) {
  // A null index counts as absent here, unlike in declared_index. For index null and
  // original_index 7, this function gives 7 and declared_index gives null.
  Json index = member(task, "index");
  if (index.is_null()) index = member(task, "original_index");
  if (index.is_null()) index = position;
  return index;
}

// The index of an up-front failure: the field when the task has it, even null.
Json declared_index(const Json& task, std::size_t position) {
  if (task.contains("index")) return task["index"];
  if (task.contains("original_index")) return task["original_index"];
  return position;
}

}  // namespace

// The fraction is cut off, not rounded: 2 of 3 gives 66. total must not be zero, which run ensures
// by returning early on an empty batch.
int progress_percent(std::size_t done, std::size_t total) {
  return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

// Both lines form one string so that emit_result can print them in a single call.
std::string stream_lines(const Json& result, int percent) {
  return "[PARTIAL] " + json::dumps(result, json::Ascii::Escape) + "\n[PROGRESS] " + std::to_string(percent) + "\n";
}

// Two fixed groups are equal whatever their speaker fields hold, since a batch has one fixed
// reference.
bool ReferenceGroup::operator==(const ReferenceGroup& other) const {
  return fixed == other.fixed && (fixed || same_key(speaker, other.speaker));
}

// request_ and clock_ are references, so the request and any clock supplied through the seams must
// outlive this object.
BatchRun::BatchRun(const BatchRequest& request, const ClientSeams& seams)
    : request_(request), seams_(seams), clock_(seams.clock ? *seams.clock : system_clock()) {}

bool BatchRun::uses_selected_original(const Json& task) {
  const Json source = member(task, "reference_source");
  return source.is_string() && source.get_ref<const std::string&>() == "selected-original";
}

// An empty stored path counts as no reference. The path is returned as a copy because a rebuild on
// another thread may replace the stored one once the lock is released.
std::optional<std::string> BatchRun::speaker_ref(const Json& spk) const {
  std::lock_guard<std::mutex> lk(maps_mutex_);
  const std::optional<std::size_t> position = speaker_ref_index_.find(spk);
  if (!position || speaker_refs_[*position].path.empty()) return std::nullopt;
  return speaker_refs_[*position].path;
}

bool BatchRun::has_speaker_refs() const {
  std::lock_guard<std::mutex> lk(maps_mutex_);
  return !speaker_refs_.empty();
}

// An outer value holding an empty inner one means that a rebuild ran and gave nothing, which keeps
// rebuild_speaker_reference from trying that speaker again.
std::optional<std::optional<std::string>> BatchRun::rebuilt_ref(const Json& spk) const {
  std::lock_guard<std::mutex> lk(maps_mutex_);
  const std::optional<std::size_t> position = rebuilt_index_.find(spk);
  if (!position) return std::nullopt;
  return rebuilt_speaker_refs_[*position];
}

// The order of the tests sets precedence: a task using its own audio shares nothing, a fixed
// reference covers all other tasks, and a speaker forms a group only while a reference is stored
// for it.
std::optional<ReferenceGroup> BatchRun::shared_reference_group(const Json& task) const {
  if (uses_selected_original(task)) return std::nullopt;
  if (fixed_reference_audio_) return ReferenceGroup{true, nullptr};
  Json spk = speaker_group_key(member(task, "speaker"));
  if (!speaker_ref(spk)) return std::nullopt;
  return ReferenceGroup{false, std::move(spk)};
}

// The pointer leads into blocked_reference_groups_, and a later push_back could invalidate it.
// Entries are added only in the leader phase, so pool threads can keep using it.
const BatchRun::Blocked* BatchRun::blocked_group(const ReferenceGroup& group) const {
  const std::optional<std::size_t> position = group.fixed ? blocked_fixed_ : blocked_speakers_.find(group.speaker);
  return position ? &blocked_reference_groups_[*position] : nullptr;
}

std::optional<std::string> BatchRun::rebuild_speaker_reference(const Json& spk) {
  // Held for the whole rebuild. A second thread asking for the same speaker waits here, then finds
  // the stored outcome on the next line instead of rebuilding again. Rebuilds for different
  // speakers also run one at a time.
  std::lock_guard<std::mutex> rebuilding(rebuild_lock_);
  if (auto done = rebuilt_ref(spk)) return *done;
  if (!pool_indexed_) {
    for (const Json& cue : reference_pool_) {
      const Json key = speaker_group_key(member(cue, "speaker"));
      if (!key_identity(key)) continue;  // a key that equals no speaker
      // A returned position equal to the current size means the key is new, so its cue list is
      // appended at exactly that position.
      const std::size_t position = pool_index_.insert(key, pool_by_speaker_.size());
      if (position == pool_by_speaker_.size()) pool_by_speaker_.push_back(Json::array());
      pool_by_speaker_[position].push_back(cue);
    }
    pool_indexed_ = true;
  }
  const std::optional<std::size_t> own = pool_index_.find(spk);
  const Json spk_tasks = own ? pool_by_speaker_[*own] : Json::array();
  console::print_line_flushed(
      fmt::format("[VClone] speaker {}: reference rejected as too short, rebuilding from all {} reference cue(s)",
                  label_text(spk), spk_tasks.size()));
  const ReferenceLengths rebuild{40.0, 40.0, VCLONE_RETRY_REFERENCE_SECONDS, VCLONE_RETRY_REFERENCE_SECONDS};
  const SpeakerReferences built =
      prepare_speaker_references(spk_tasks, request_.input_path.value_or(""), request_.output_dir, rebuild);
  std::optional<std::string> path;
  if (const SpeakerReference* ref = find_reference(built, spk)) path = ref->path;
  // Taken only after the slow preparation, so look-ups through speaker_ref are not held up by it.
  // rebuilt_ref has already released this mutex, which is not recursive.
  std::lock_guard<std::mutex> lk(maps_mutex_);
  // The outcome is stored even when path is empty, so a failed rebuild is remembered too.
  if (rebuilt_index_.insert(spk, rebuilt_speaker_refs_.size()) == rebuilt_speaker_refs_.size()) {
    rebuilt_speaker_refs_.push_back(path);
  }
  // A new path replaces the speaker's current reference for later tasks; a failed rebuild leaves
  // the old one in place.
  if (path && !path->empty()) {
    const std::size_t position = speaker_ref_index_.insert(spk, speaker_refs_.size());
    if (position == speaker_refs_.size())
      speaker_refs_.push_back({spk, *path});
    else
      speaker_refs_[position].path = *path;
  }
  return path;
}

// Counting and printing share one lock, so the percentages never fall from one output line to the
// next. Each call counts as one finished task, so a second call for the same task would push the
// figure past its true value. The tag is added before printing and is also in the returned result.
Json BatchRun::emit_result(Json result) {
  std::lock_guard<std::mutex> lk(lock_);
  ++completed_count_;
  const int percent = progress_percent(completed_count_, total_);
  if (!progress_tag_.is_null()) result["tag"] = progress_tag_;
  console::print(stream_lines(result, percent));
  console::flush();
  return result;
}

WorkerCount batch_worker_count(std::string_view service, std::int64_t batch_size, const Json& tasks,
                               std::string_view batch_language, bool force_serial) {
  const std::string service_key = normalize_tts_alias(service);
  // Only IndexTTS2's own names count, not every alias that ends up there.
  static constexpr std::string_view kBasic[] = {"auto", "index", "indextts", "indextts2", "siliconflow"};
  const bool service_is_basic = std::find(std::begin(kBasic), std::end(kBasic), service_key) != std::end(kBasic);
  // Stays true only if each task's language, or the batch language where the task has none, is
  // supported.
  bool targets_basic = true;
  for (const Json& task : tasks) {
    std::string language = text_or_empty(member(task, "language"));
    if (language.empty()) language = batch_language;
    if (!is_supported_tts_language(language)) targets_basic = false;
  }
  // The serial request takes effect only for a basic service name or when all languages are
  // supported. Otherwise, batch_size 8 with 3 tasks gives at most 3 workers. Zero becomes 1, while
  // a negative size passes through and makes run_pool throw.
  std::int64_t effective = force_serial && (service_is_basic || targets_basic) ? 1 : batch_size;
  if (effective == 0) effective = 1;
  WorkerCount count;
  count.requested = std::min({effective, static_cast<std::int64_t>(tasks.size()), MAX_BATCH_WORKERS});
  // requested keeps the figure before the VClone cap so that choose_worker_count can report the
  // reduction.
  count.max = resolve_tts_service(service) == TtsProvider::VClone ? std::min(count.requested, MAX_VCLONE_WORKERS)
                                                                  : count.requested;
  return count;
}

// Reads extra_ and service_is_vclone_, so run must set both before calling it.
void BatchRun::choose_worker_count() {
  const bool force_serial = !json::is_falsy(extra_.value("force_serial_tts", Json(false)));
  const std::string batch_language = text_or_empty(extra_.value("language", Json("English")));
  const WorkerCount count = batch_worker_count(request_.service.value_or(""), request_.batch_size, request_.tasks,
                                               batch_language, force_serial);
  max_workers_ = count.max;
  if (service_is_vclone_ && count.requested != count.max) {
    console::print_line_flushed(
        fmt::format("[BatchTTS] VClone concurrency capped from {} to {}.", count.requested, count.max));
  }
  console::print_line_flushed(
      fmt::format("[BatchTTS] Starting {} tasks with {} concurrent workers...", total_, max_workers_));
  stagger_sec_ = service_is_vclone_ ? VCLONE_STAGGER_SEC : STAGGER_SEC;
}

void BatchRun::run(const ResultCallback& on_result) {
  const Json& tasks = request_.tasks;
  total_ = tasks.size();
  if (total_ == 0) return;
  is_leader_.assign(total_, false);
  output_dir_ =
      request_.output_dir && !request_.output_dir->empty() ? *request_.output_dir : std::string("temp_voices");
  fs::create_directories(output_dir_);

  Json automatic = Json::array();
  for (const Json& task : tasks) {
    if (!uses_selected_original(task)) automatic.push_back(task);
  }
  // A batch where every cue clones its own audio never looks at the fixed reference.
  if (!automatic.empty() && request_.fixed_reference_audio && !request_.fixed_reference_audio->empty()) {
    // The absolute path no longer depends on the working directory.
    fixed_reference_audio_ = paths::abspath(*request_.fixed_reference_audio);
    // An unusable fixed reference ends the batch before any synthesis: each task gets a failure in
    // task order, including those that use their own audio. These failures bypass emit_result, so
    // they print no lines and leave the completed count alone.
    if (!is_usable_fixed_reference(*fixed_reference_audio_)) {
      for (std::size_t i = 0; i < total_; ++i) {
        Json failure = Json::object();
        failure["success"] = false;
        failure["index"] = declared_index(tasks[i], i);
        failure["code"] = FIXED_REFERENCE_AUDIO_INVALID_CODE;
        failure["error"] = FIXED_REFERENCE_AUDIO_INVALID_ERROR;
        on_result(failure);
      }
      return;
    }
  }

  service_is_vclone_ = resolve_tts_service(request_.service.value_or("")) == TtsProvider::VClone;
  if (service_is_vclone_) batch_voice_tag_ = crypto::random_uuid4_hex().substr(0, 10);
  const Json& pool = request_.reference_tasks ? *request_.reference_tasks : automatic;
  // Only the speakers of this batch; all-unlabelled batches use unlabelled cues.
  KeyIndex labeled;
  bool any_labeled = false;
  bool task_speakers_seen = false;
  for (const Json& task : automatic) {
    Json key = speaker_group_key(member(task, "speaker"));
    task_speakers_seen = true;
    if (key.is_null()) continue;
    any_labeled = true;
    // labeled serves as a set; the stored 0 is never read.
    labeled.insert(key, 0);
  }
  if (any_labeled || task_speakers_seen) {
    for (const Json& cue : pool) {
      const Json key = speaker_group_key(member(cue, "speaker"));
      // Once one task has a speaker, unlabelled cues are dropped. With tasks for A and one without
      // a speaker, a pool of A, B and unlabelled cues keeps only those of A.
      const bool keep = !any_labeled ? key.is_null() : labeled.find(key).has_value();
      if (keep) reference_pool_.push_back(cue);
    }
  } else {
    reference_pool_ = pool;
  }

  if (service_is_vclone_ && request_.input_path && !request_.input_path->empty() && !automatic.empty() &&
      !fixed_reference_audio_) {
    // A failure here is logged and the batch goes on without speaker references;
    // shared_reference_group then finds no groups, so there are no leaders.
    try {
      SpeakerReferences refs = prepare_speaker_references(reference_pool_, *request_.input_path, request_.output_dir);
      std::lock_guard<std::mutex> lk(maps_mutex_);
      speaker_refs_ = std::move(refs);
      speaker_ref_index_.clear();
      // Index values must equal positions in speaker_refs_, since speaker_ref uses them as
      // subscripts.
      for (std::size_t i = 0; i < speaker_refs_.size(); ++i) speaker_ref_index_.insert(speaker_refs_[i].speaker, i);
    } catch (const std::exception& e) {
      console::print_line_flushed(std::string("[VClone] speaker reference preparation failed: ") + e.what());
    }
  }

  // A value that is not an object is replaced by an empty one because the value() look-ups in
  // choose_worker_count throw on other types.
  extra_ = request_.extra.is_object() ? request_.extra : Json::object();
  // The tag is removed from the named values even when it is falsy, but kept for emit_result only
  // when it is not.
  if (auto it = extra_.find("progress_tag"); it != extra_.end()) {
    if (!json::is_falsy(*it)) progress_tag_ = *it;
    extra_.erase(it);
  }

  choose_worker_count();

  if (service_is_vclone_) {
    // The first cue of each shared reference runs alone: a refused
    // reference then costs one request for its whole group.
    std::vector<std::pair<ReferenceGroup, std::size_t>> leaders;
    bool fixed_led = false;
    KeyIndex led_speakers;
    for (std::size_t i = 0; i < total_; ++i) {
      std::optional<ReferenceGroup> group = shared_reference_group(tasks[i]);
      if (!group) continue;
      // std::exchange returns the old flag, so only the first fixed task sees false. For speakers
      // A, B, A the offered positions are 0, 1 and 2; the third insert returns 0, so only the
      // first two tasks lead.
      const bool first = group->fixed ? !std::exchange(fixed_led, true)
                                      : led_speakers.insert(group->speaker, leaders.size()) == leaders.size();
      if (first) leaders.push_back({*group, i});
    }
    for (const auto& [group, position] : leaders) {
      // Marks the task so that run_pool skips it and it is not synthesized twice.
      is_leader_[position] = true;
      Json result = process_single(position, tasks[position]);
      results_.push_back(result);
      on_result(result);
      const std::string code = result.value("code", Json()).is_string() ? result["code"].get<std::string>() : "";
      // Only codes that condemn the reference itself block the group. After any other failure the
      // remaining tasks of the group still get their attempt.
      if (code == VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE || code == FIXED_REFERENCE_AUDIO_REJECTED_CODE ||
          code == FIXED_REFERENCE_AUDIO_INVALID_CODE) {
        std::string error = text_or_empty(result.value("error", Json()));
        if (error.empty()) error = VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR;
        if (group.fixed)
          blocked_fixed_ = blocked_reference_groups_.size();
        else
          blocked_speakers_.insert(group.speaker, blocked_reference_groups_.size());
        // Appended after its position was recorded, because that position is the vector's size
        // before the push.
        blocked_reference_groups_.push_back({group, code, error});
      }
    }
  }

  run_pool(on_result);

  const auto succeeded = std::count_if(results_.begin(), results_.end(), [](const Json& r) {
    auto it = r.find("success");
    return it != r.end() && it->is_boolean() && it->get<bool>();
  });
  console::print_line_flushed(fmt::format("[BatchTTS] Complete: {}/{} succeeded.", succeeded, total_));
}

void BatchRun::run_pool(const ResultCallback& on_result) {
  // Checked before the cast below, which would turn a negative count into a huge one; with zero
  // threads the collecting loop would wait forever.
  if (max_workers_ < 1) throw std::invalid_argument("max_workers must be greater than 0");
  const Json& tasks = request_.tasks;
  // done and submitted_index are declared outside the pool's scope because jobs refer to done. The
  // pool joins its threads before either is destroyed, even when an exception leaves this
  // function.
  CompletionQueue done;
  std::vector<Json> submitted_index;
  {
    WorkerPool pool(static_cast<std::size_t>(max_workers_));
    for (std::size_t i = 0; i < total_; ++i) {
      if (is_leader_[i]) continue;
      const std::size_t submission = submitted_index.size();
      submitted_index.push_back(canonical_index(tasks[i], i));
      // i and submission are captured by value because they change or end with each loop pass,
      // while done and tasks outlive the pool.
      pool.submit([this, &done, &tasks, i, submission] {
        Completion c;
        c.submission = submission;
        // Errors from process_single become a completion too; a job that pushed nothing would
        // leave the collecting loop waiting.
        try {
          c.result = process_single(i, tasks[i]);
        } catch (const std::exception& e) {
          c.error = e.what();
        } catch (...) {
          c.error = "unknown error";
        }
        done.push(std::move(c));
      });
      // Spaces out the starts, with no pause after the last task. The calling thread sleeps here,
      // so callbacks for pool tasks begin only once all of them are submitted.
      if (i + 1 < total_) clock_.sleep(stagger_sec_);
    }
    for (std::size_t collected = 0; collected < submitted_index.size(); ++collected) {
      Completion c = done.pop();
      Json result;
      if (c.result) {
        result = std::move(*c.result);
      } else {
        Json failure = Json::object();
        failure["success"] = false;
        failure["index"] = submitted_index[c.submission];
        failure["error"] = c.error;
        // A worker that threw handed back no result, so its failure is counted and printed here.
        result = emit_result(std::move(failure));
      }
      results_.push_back(result);
      // If the callback throws, the pool's destructor drops jobs not yet started and waits for
      // running ones before the exception leaves.
      on_result(result);
    }
  }
}

// Pool threads are joined before run returns, so request and seams need to live only for this
// call.
void run_batch_tts(const BatchRequest& request, const ResultCallback& on_result, const ClientSeams& seams) {
  BatchRun run(request, seams);
  run.run(on_result);
}

}  // namespace qvn::tts
