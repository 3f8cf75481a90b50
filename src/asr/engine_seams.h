// What the recognition engine clients take from their surroundings, as one
// value tests can replace: the cloud session, the clock of every wait, the
// random draw of the jittered waits and the private upload's own seams.
#pragma once

#include <functional>

#include "asr/private_upload.h"
#include "base/clock.h"
#include "runtime/cloud_manager.h"

namespace qvn::asr {

struct EngineSeams {
  const runtime::CloudManager* cloud = nullptr;  // null: the process's session
  Clock* clock = nullptr;                          // null: the system clock
  std::function<double()> random;                  // uniform in [0, 1); empty: the process generator
  PrivateUploadOptions upload;

  const runtime::CloudManager& cloud_session() const;
  Clock& wait_clock() const;
  double draw() const;
};

}  // namespace qvn::asr
