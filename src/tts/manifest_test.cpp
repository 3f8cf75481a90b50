/*
 * Pins down the manifest parser and the helpers that read cue lengths and speaker keys. The first
 * test sends each document through the parser and compares either the returned lists or the exact
 * error text. The second covers cue lengths, then key equality, then the index built on that
 * equality, and last the text forms of a label.
 */
#include "tts/manifest.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tts/speaker_references.h"
#include "tts/task_fields.h"

namespace qvn::tts {
namespace {

using json::Json;

TEST(BatchManifest, AcceptsBothShapesAndRefusesEverythingElse) {
  struct Case {
    const char* document;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"[]", nullptr},
      {R"([{"index": 0}, 5])", nullptr},  // elements are not checked here
      {R"({"schemaVersion": 2, "synthesisTasks": [], "referenceTasks": []})", nullptr},
      {R"({"schemaVersion": 2.0, "synthesisTasks": [{}], "referenceTasks": [{}], "more": 1})", nullptr},
      {R"({"schemaVersion": "2", "synthesisTasks": [], "referenceTasks": []})",
       "Unsupported batch TTS manifest version"},
      {R"({"schemaVersion": true, "synthesisTasks": [], "referenceTasks": []})",
       "Unsupported batch TTS manifest version"},
      {R"({"schemaVersion": 1, "synthesisTasks": [], "referenceTasks": []})", "Unsupported batch TTS manifest version"},
      {R"({"synthesisTasks": [], "referenceTasks": []})", "Unsupported batch TTS manifest version"},
      {R"({"schemaVersion": 2, "synthesisTasks": []})", "Invalid batch TTS manifest task lists"},
      {R"({"schemaVersion": 2, "synthesisTasks": [], "referenceTasks": null})",
       "Invalid batch TTS manifest task lists"},
      {R"({"schemaVersion": 2, "synthesisTasks": {}, "referenceTasks": []})", "Invalid batch TTS manifest task lists"},
      {R"("tasks")", "Batch TTS manifest must be an array or object"},
      {"3", "Batch TTS manifest must be an array or object"},
      {"true", "Batch TTS manifest must be an array or object"},
      {"null", "Batch TTS manifest must be an array or object"},
  };
  for (const Case& c : cases) {
    const Json payload = json::parse(c.document);
    // A null error marks an accepted document, whose lists must equal the matching parts of the
    // payload.
    if (!c.error) {
      BatchManifest m = parse_batch_tts_manifest(payload);
      if (payload.is_array()) {
        EXPECT_EQ(m.synthesis_tasks, payload) << c.document;
        EXPECT_FALSE(m.reference_tasks) << c.document;
      } else {
        EXPECT_EQ(m.synthesis_tasks, payload["synthesisTasks"]) << c.document;
        // ASSERT leaves the test at once, so the empty optional is never dereferenced on the next
        // check.
        ASSERT_TRUE(m.reference_tasks) << c.document;
        EXPECT_EQ(*m.reference_tasks, payload["referenceTasks"]) << c.document;
      }
      continue;
    }
    try {
      parse_batch_tts_manifest(payload);
      // Reached only if the parser did not throw; the failure is recorded and the loop goes on to
      // the remaining cases.
      ADD_FAILURE() << c.document << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.document;
    }
  }
}

TEST(CueFields, LengthsAndSpeakerKeysFollowPythonArithmeticAndEquality) {
  // The length of a cue: its duration, else end - start when both are given.
  EXPECT_EQ(cue_length(json::parse(R"({"duration": 1.5, "start": 2, "end": 9.0})")), Json(1.5));
  EXPECT_EQ(json::dumps(cue_length(json::parse(R"({"start": 3.0, "end": 4.25})"))), "1.25");
  // Comparing the dumped text tells 6 from 6.0, which a numeric comparison of the JSON values
  // would treat as equal.
  EXPECT_EQ(json::dumps(cue_length(json::parse(R"({"start": 3, "end": 9})"))), "6");  // stays an integer
  EXPECT_TRUE(cue_length(json::parse(R"({"end": 9})")).is_null());
  EXPECT_TRUE(cue_length(json::parse(R"({"start": 3, "end": null})")).is_null());
  EXPECT_THROW(cue_length(json::parse(R"({"start": "3", "end": 9})")), std::invalid_argument);
  EXPECT_THROW(cue_length(json::parse("[1]")), std::invalid_argument);

  // Speaker keys: blank labels have none; labels stay as given.
  EXPECT_TRUE(speaker_group_key(Json()).is_null());
  // U+3000 is the ideographic space, so blank here means more than ASCII whitespace.
  EXPECT_TRUE(speaker_group_key(Json(" \t\u3000")).is_null());
  EXPECT_EQ(speaker_group_key(Json(" A ")), Json(" A "));
  // Zero is a real label, not a missing one, and must keep its own key.
  EXPECT_EQ(speaker_group_key(Json(0)), Json(0));
  EXPECT_TRUE(same_key(Json(1), Json(1.0)));
  EXPECT_TRUE(same_key(Json(1), Json(true)));
  EXPECT_FALSE(same_key(Json("1"), Json(1)));
  EXPECT_FALSE(same_key(Json("A"), Json(" A")));
  EXPECT_TRUE(same_key(Json(), Json()));
  // Numbers by exact value, as dict keys: no rounding, no wrapping, and a
  // NaN equals nothing, itself included.
  EXPECT_TRUE(same_key(Json(0), Json(-0.0)));
  EXPECT_TRUE(same_key(json::parse("18446744073709551615"), json::parse("18446744073709551615")));
  // Both sides are 2^63, a power of two that a double holds exactly, so integer and float match.
  EXPECT_TRUE(same_key(json::parse("9223372036854775808"), Json(9223372036854775808.0)));
  // The integer is 2^53 + 1. Converted to a double it would round to 2^53 and wrongly match the
  // right side.
  EXPECT_FALSE(same_key(json::parse("9007199254740993"), Json(9007199254740992.0)));
  // Cast to unsigned 64 bits, -1 would wrap to 2^64 - 1, the very value on the right. The next
  // pair, -2^63 and 2^63, likewise shares one 64-bit pattern.
  EXPECT_FALSE(same_key(json::parse("-1"), json::parse("18446744073709551615")));
  EXPECT_FALSE(same_key(json::parse("-9223372036854775808"), json::parse("9223372036854775808")));
  EXPECT_FALSE(same_key(json::parse("NaN"), json::parse("NaN")));
  EXPECT_TRUE(same_key(json::parse("Infinity"), json::parse("Infinity")));
  EXPECT_FALSE(same_key(json::parse("[true]"), json::parse("[1]")));
  EXPECT_TRUE(same_key(json::parse(R"({"a": [1]})"), json::parse(R"({"a": [1.0]})")));
  KeyIndex index;
  // insert returns the position held for the key, not always the one offered: true equals the
  // stored 1, so it gets 0 back although 1 was offered. The text "1" is a new key and takes 1.
  EXPECT_EQ(index.insert(Json(1), 0), 0u);
  EXPECT_EQ(index.insert(Json(true), 1), 0u);
  EXPECT_EQ(index.insert(Json("1"), 1), 1u);
  EXPECT_EQ(index.insert(json::parse("NaN"), 2), 2u);
  EXPECT_EQ(index.find(Json(1.0)), 0u);
  // The NaN stored above at 2 cannot be found again, because it equals no key.
  EXPECT_EQ(index.find(json::parse("NaN")), std::nullopt);
  EXPECT_EQ(speaker_tag(Json()), "x");
  EXPECT_EQ(speaker_tag(Json(2.0)), "2.0");
  EXPECT_EQ(label_text(Json()), "None");
}

}  // namespace
}  // namespace qvn::tts
