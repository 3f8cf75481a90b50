// The batch synthesis manifest: a bare task array, or a version-2 object
// that also lists the cues per-speaker references may be cut from.
#pragma once

#include <optional>

#include "base/json.h"

namespace qvn::tts {

struct BatchManifest {
  json::Json synthesis_tasks;                 // a JSON array, elements unchecked
  std::optional<json::Json> reference_tasks;  // a JSON array; none for the bare array
};

// Throws std::invalid_argument with the shell-facing text when the document
// has neither shape. The task elements are checked later, per task.
BatchManifest parse_batch_tts_manifest(const json::Json& payload);

}  // namespace qvn::tts
