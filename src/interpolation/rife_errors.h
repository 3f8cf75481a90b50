// The errors of one interpolation attempt. A retryable error means another
// execution profile may still produce a valid clip; every other error ends
// the interpolation at once.
#pragma once

#include <stdexcept>
#include <string>

namespace qvn::interpolation {

// A different RIFE execution device/profile may produce a valid result.
struct _RifeRetryableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The interpolator failed, or wrote the wrong set of images, on this profile.
struct _RifeDeviceError : _RifeRetryableError {
  using _RifeRetryableError::_RifeRetryableError;
};

// The interpolated clip looks corrupt next to its source.
struct _RifeVisualCorruptionError : _RifeRetryableError {
  using _RifeRetryableError::_RifeRetryableError;
};

// The image format and file extension of the interpolator's frames.
inline constexpr const char* _RIFE_IMAGE_EXTENSION = "png";

}  // namespace qvn::interpolation
