// The failures of speech synthesis that the desktop shell must tell apart,
// their stable result codes and fixed messages, and the shared constants of
// the synthesis subsystem.
#pragma once

#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::tts {

// Base of the typed synthesis errors: a message, and the error it replaces
// when one is named (null otherwise).
class SynthesisError : public std::runtime_error {
 public:
  explicit SynthesisError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A TTS proxy refused with 402 and "QUOTA_EXCEEDED": the plan is used up.
// Carries the user-facing quota text.
struct QuotaExceededError : SynthesisError {
  using SynthesisError::SynthesisError;
};

// The voice-clone service refused the reference clip for lacking speech.
// Sending it again can never succeed. Carries the service's detail.
struct ReferenceRejectedTooShortError : SynthesisError {
  using SynthesisError::SynthesisError;
};

// A cue's own reference is still too short after recovery. Handlers that
// must tell the kinds apart test the derived types before the base.
struct ReferenceRejectedTooShortAfterRetryError : ReferenceRejectedTooShortError {
  using ReferenceRejectedTooShortError::ReferenceRejectedTooShortError;
};

// The user's fixed project reference was refused by the voice-clone service.
struct FixedReferenceAudioRejectedError : ReferenceRejectedTooShortError {
  using ReferenceRejectedTooShortError::ReferenceRejectedTooShortError;
};

// The stored fixed project reference is gone or unusable.
struct FixedReferenceAudioInvalidError : SynthesisError {
  using SynthesisError::SynthesisError;
};

inline constexpr std::string_view QUOTA_EXCEEDED_CODE = "QUOTA_EXCEEDED";
// Shown when a quota refusal carries no message of its own.
inline constexpr std::string_view DEFAULT_QUOTA_MESSAGE = "当前套餐的算子已用完。你可以升级套餐、或购买算子包";

inline constexpr std::string_view VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE =
    "VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD";
inline constexpr std::string_view VCLONE_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR =
    "VClone reference audio is still too short after rebuilding from the same speaker. Please use a longer, "
    "clear same-speaker reference.";
inline constexpr std::string_view VCLONE_REFERENCE_REBUILD_FAILED_ERROR =
    "Could not build a usable same-speaker reference after VClone rejected the original reference. Please "
    "provide a longer, clear same-speaker reference.";
inline constexpr std::string_view FIXED_REFERENCE_AUDIO_REJECTED_CODE = "FIXED_REFERENCE_AUDIO_REJECTED";
inline constexpr std::string_view FIXED_REFERENCE_AUDIO_REJECTED_ERROR =
    "The fixed project reference audio was rejected by the voice-clone service. Please replace it with a "
    "longer, clear voice recording.";
inline constexpr std::string_view FIXED_REFERENCE_AUDIO_INVALID_CODE = "FIXED_REFERENCE_AUDIO_INVALID";
inline constexpr std::string_view FIXED_REFERENCE_AUDIO_INVALID_ERROR =
    "The fixed project reference audio is missing or invalid.";

// Lower-case texts that, in a failure detail, say a reference clip was too short.
inline constexpr std::array<std::string_view, 12> REFERENCE_TOO_SHORT_MARKERS = {
    "too short",        "tooshort",     "audio duration", "duration of audio",
    "audioshorterror",  "vclone_reference_too_short",     "at least 5",
    "shorter than",     "时长过短",     "时长不足",       "音频过短",
    "有效人声不足",
};

// Least real source speech a voice-clone reference must hold.
inline constexpr double VCLONE_MIN_REFERENCE_SECONDS = 5.0;
// Default padding length of per-speaker reference building (accepted, unused).
inline constexpr double VCLONE_PAD_REFERENCE_SECONDS = 6.0;
// Least real speech of a per-speaker reference rebuilt after a refusal.
inline constexpr double VCLONE_RETRY_REFERENCE_SECONDS = 10.0;

// schemaVersion of the split batch manifest.
inline constexpr int BATCH_TTS_MANIFEST_VERSION = 2;

// Whether a failure detail says a reference clip was too short: the detail
// is lower-cased and searched for any marker. An empty detail is false.
bool is_reference_too_short_error(std::string_view detail);
bool is_reference_too_short_error(const std::exception& error);

}  // namespace qvn::tts
