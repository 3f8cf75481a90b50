// The state of one batch run and the operations its worker calls back
// (internal to the batch runner and its worker).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tts/batch_runner.h"
#include "tts/speaker_references.h"
#include "tts/task_fields.h"

namespace qvn::tts {

// The identity of a reference clip several tasks share.
struct ReferenceGroup {
  bool fixed = false;
  json::Json speaker;  // the speaker key of a speaker group
  bool operator==(const ReferenceGroup& other) const;
};

class BatchRun {
 public:
  BatchRun(const BatchRequest& request, const ClientSeams& seams);
  void run(const ResultCallback& on_result);

  // What the worker calls back.
  static bool uses_selected_original(const json::Json& task);
  std::optional<ReferenceGroup> shared_reference_group(const json::Json& task) const;
  std::optional<std::string> rebuild_speaker_reference(const json::Json& spk);
  json::Json emit_result(json::Json result);
  // The worker: one task into one WAV and one emitted result.
  json::Json process_single(std::size_t submit_idx, const json::Json& task);

 private:
  struct Blocked {
    ReferenceGroup group;
    std::string code;
    std::string error;
  };

  // Per-speaker references: single look-ups and stores are atomic, and a
  // look-up never waits for a rebuild.
  std::optional<std::string> speaker_ref(const json::Json& spk) const;
  bool has_speaker_refs() const;
  // outer: whether spk was rebuilt; inner: what the rebuild gave.
  std::optional<std::optional<std::string>> rebuilt_ref(const json::Json& spk) const;

  const Blocked* blocked_group(const ReferenceGroup& group) const;
  void choose_worker_count();
  void run_pool(const ResultCallback& on_result);
  bool run_with_current_kwargs(const std::string& text, const std::string& out, const std::string& lang,
                               const json::Json& start, const json::Json& duration, const std::string& reference_text,
                               const json::Json& call_kwargs);

  const BatchRequest& request_;
  ClientSeams seams_;
  Clock& clock_;
  std::size_t total_ = 0;
  std::string output_dir_;
  json::Json extra_;  // the further named values without progress_tag
  std::optional<std::string> fixed_reference_audio_;
  bool service_is_vclone_ = false;
  std::string batch_voice_tag_;
  json::Json reference_pool_ = json::Json::array();
  json::Json progress_tag_;  // null: none

  mutable std::mutex maps_mutex_;
  SpeakerReferences speaker_refs_;
  KeyIndex speaker_ref_index_;  // positions in speaker_refs_
  std::vector<std::optional<std::string>> rebuilt_speaker_refs_;
  KeyIndex rebuilt_index_;  // positions in rebuilt_speaker_refs_

  std::vector<json::Json> results_;  // the caller's thread only
  std::size_t completed_count_ = 0;
  std::mutex lock_;  // completed_count_ and the output lines
  std::atomic<bool> quota_hit_{false};
  std::mutex rebuild_lock_;
  // The reference cues of each speaker, in pool order (under rebuild_lock_,
  // made by the first rebuild).
  bool pool_indexed_ = false;
  std::vector<json::Json> pool_by_speaker_;
  KeyIndex pool_index_;
  // Written before the pool exists.
  std::vector<Blocked> blocked_reference_groups_;
  std::optional<std::size_t> blocked_fixed_;
  KeyIndex blocked_speakers_;
  std::vector<bool> is_leader_;
  std::int64_t max_workers_ = 1;
  double stagger_sec_ = STAGGER_SEC;
};

}  // namespace qvn::tts
