/*
 * Splits a parsed manifest into its task lists, testing shape, then version, then lists, so the
 * first failed test decides the message.
 */
#include "tts/manifest.h"

#include <stdexcept>

#include "tts/errors.h"

namespace qvn::tts {

BatchManifest parse_batch_tts_manifest(const json::Json& payload) {
  // The bare array is returned whole, before any version test; nullopt keeps it distinct from an
  // object whose referenceTasks is an empty array.
  if (payload.is_array()) return {payload, std::nullopt};
  if (!payload.is_object()) throw std::invalid_argument("Batch TTS manifest must be an array or object");
  // Numeric equality: 2 and 2.0 pass, a text or a boolean does not.
  auto version = payload.find("schemaVersion");
  if (version == payload.end() || !version->is_number() || *version != json::Json(BATCH_TTS_MANIFEST_VERSION)) {
    throw std::invalid_argument("Unsupported batch TTS manifest version");
  }
  auto synthesis = payload.find("synthesisTasks");
  auto reference = payload.find("referenceTasks");
  if (synthesis == payload.end() || !synthesis->is_array() || reference == payload.end() || !reference->is_array()) {
    throw std::invalid_argument("Invalid batch TTS manifest task lists");
  }
  return {*synthesis, *reference};
}

}  // namespace qvn::tts
