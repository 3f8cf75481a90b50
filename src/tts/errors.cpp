/*
 * Recognises a too-short reference clip from the failure text alone: an exception's type plays no
 * part, since both overloads end in one substring search.
 */
#include "tts/errors.h"

#include "base/text.h"

namespace qvn::tts {

bool is_reference_too_short_error(std::string_view detail) {
  if (detail.empty()) return false;
  const std::string lowered = text::lower(detail);
  for (std::string_view marker : REFERENCE_TOO_SHORT_MARKERS) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_reference_too_short_error(const std::exception& error) { return is_reference_too_short_error(error.what()); }

}  // namespace qvn::tts
