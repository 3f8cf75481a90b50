/*
 * Checks the two ways a too-short reference is told from other failures: by marker text in a
 * detail, and by exception type in a catch chain. The first test runs a table through the text
 * overload, then two exceptions through the other. The second throws one derived refusal past a
 * sibling's handler.
 */
#include "tts/errors.h"

#include <string>

#include <gtest/gtest.h>

namespace qvn::tts {
namespace {

TEST(ReferenceTooShort, MarkersMatchTheLowerCasedDetail) {
  struct Case {
    std::string detail;
    bool too_short;
  };
  const Case cases[] = {
      {"", false},
      {"upstream failure", false},
      {"Reference Audio Duration is only 2s", true},
      {"error VCLONE_REFERENCE_TOO_SHORT for speaker 3", true},
      {"needs at least 50 frames", true},  // "at least 5" is a plain substring
      {"参考音频有效人声不足，请更换", true},
      {"时长过短", true},
      {"音频过短 (3s)", true},
      {"时长不足", true},
      {"too  short", false},  // two blanks
      {"TooShort", true},
      {"AudioShortError: clip", true},
      {"clip SHORTER THAN allowed", true},
      {"The Duration Of Audio is 1 s", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_reference_too_short_error(c.detail), c.too_short) << c.detail;
  }
  EXPECT_TRUE(is_reference_too_short_error(std::runtime_error("Audio too short")));
  EXPECT_FALSE(is_reference_too_short_error(std::runtime_error("")));
}

TEST(SynthesisErrors, DerivedRefusalsAreCaughtAsTheBaseAndKeepTheirCause) {
  auto cause = std::make_exception_ptr(ReferenceRejectedTooShortError("upstream said too short"));
  try {
    // The first handler names a sibling type and must be passed over. The base handler catches by
    // reference, which keeps the dynamic type for the cast below.
    throw FixedReferenceAudioRejectedError("upstream said too short", cause);
  } catch (const ReferenceRejectedTooShortAfterRetryError&) {
    ADD_FAILURE() << "caught as the wrong derived type";
  } catch (const ReferenceRejectedTooShortError& e) {
    EXPECT_STREQ(e.what(), "upstream said too short");
    // Two exception_ptr values are equal only when they refer to the same exception object, so an
    // equal-looking copy would fail here.
    EXPECT_EQ(e.cause(), cause);
    EXPECT_NE(dynamic_cast<const FixedReferenceAudioRejectedError*>(&e), nullptr);
  }
  // Quota and invalid-reference errors are not refusals of a reference.
  QuotaExceededError quota("x");
  const SynthesisError& base = quota;
  EXPECT_EQ(dynamic_cast<const ReferenceRejectedTooShortError*>(&base), nullptr);
}

}  // namespace
}  // namespace qvn::tts
