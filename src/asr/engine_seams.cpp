/*
 * Resolves each seam to the injected value when one is set and to the process-wide one otherwise;
 * the fallback generator is shared between threads, hence the lock.
 */
#include "asr/engine_seams.h"

#include <mutex>
#include <random>

namespace qvn::asr {

const runtime::CloudManager& EngineSeams::cloud_session() const { return cloud ? *cloud : runtime::cloud_manager(); }

Clock& EngineSeams::wait_clock() const { return clock ? *clock : system_clock(); }

double EngineSeams::draw() const {
  if (random) return random();
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace qvn::asr
