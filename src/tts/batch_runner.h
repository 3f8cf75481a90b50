// Every cue of a batch through the cloud synthesis clients: a fixed project
// reference checked once, per-speaker references on the voice-clone
// service (rebuilt once for a speaker the service refuses), the first cue
// of each shared reference alone before the others, the rest on a worker
// pool started at a fixed spacing, a stop on the first plan-quota refusal,
// and one "[PARTIAL] " result line and one "[PROGRESS] " line per finished
// cue on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tts/clients.h"

namespace qvn::tts {

inline constexpr std::int64_t MAX_BATCH_WORKERS = 10;
inline constexpr std::int64_t MAX_VCLONE_WORKERS = 2;
// Spacing of submissions, so a batch's first requests reach the proxy spread out.
inline constexpr double STAGGER_SEC = 0.3;
inline constexpr double VCLONE_STAGGER_SEC = 0.5;

struct BatchRequest {
  json::Json tasks = json::Json::array();  // the synthesis tasks
  std::optional<std::string> input_path;   // the source references are cut from
  std::optional<std::string> output_dir;   // none or empty: "temp_voices"
  std::optional<std::string> service = std::string("indextts2");
  std::int64_t batch_size = 5;
  std::optional<json::Json> reference_tasks;  // none: the tasks themselves
  std::optional<std::string> fixed_reference_audio;
  // Further named values: language, force_serial_tts and progress_tag are
  // read here; all but progress_tag reach each cue's synthesis (usage_*,
  // strategy, ...).
  json::Json extra = json::Json::object();
};

// Called on the caller's thread with each result as it is yielded: the
// leaders' first, then the pool's in the order they finish.
using ResultCallback = std::function<void(const json::Json& result)>;

// Runs the whole batch before it returns. Per-cue failures are results;
// what throws is a task that is not an object, a worker count below one, an
// error of a leader cue, and the console failing.
void run_batch_tts(const BatchRequest& request, const ResultCallback& on_result, const ClientSeams& seams = {});

// The pool size of a batch: the requested batch size (1 for 0; 1 in serial
// mode when the service is one of IndexTTS2's own names or every task's
// language is one IndexTTS2 speaks), at most the task count and 10, and at
// most 2 on the voice-clone service (max; requested is before that cap).
struct WorkerCount {
  std::int64_t requested = 1;
  std::int64_t max = 1;
};
WorkerCount batch_worker_count(std::string_view service, std::int64_t batch_size, const json::Json& tasks,
                               std::string_view batch_language, bool force_serial);

// int(done / total * 100), the division first in floating point.
int progress_percent(std::size_t done, std::size_t total);

// A cue's billing segment id: run_id + ":segment:" + the index, at most 128
// characters, the run id cut rather than the index.
std::string usage_segment_id(const std::string& run_id, const std::string& index_text);

// One result's two stream lines as written in one piece.
std::string stream_lines(const json::Json& result, int percent);

}  // namespace qvn::tts
