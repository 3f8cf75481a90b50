// One voice-clone reference per speaker, joined from that speaker's own
// longest cues in the source. Only real source speech counts towards the
// minimum: a speaker with too little of it gets no reference rather than a
// repeated clip.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tts/errors.h"

namespace qvn::tts {

// The key that groups cues by speaker: null for a missing label or a text
// of white space only, otherwise the label itself, unchanged.
json::Json speaker_group_key(const json::Json& value);

// The tag a speaker key is shown as in log lines: its text, "x" for null.
std::string speaker_tag(const json::Json& key);

struct SpeakerReference {
  json::Json speaker;  // the speaker key
  std::string path;    // the joined reference WAV
};
// In the order the speakers first appear; compare keys with same_key.
using SpeakerReferences = std::vector<SpeakerReference>;

struct ReferenceLengths {
  double target_sec = 12.0;
  double max_sec = 20.0;
  double min_sec = VCLONE_MIN_REFERENCE_SECONDS;
  double pad_sec = VCLONE_PAD_REFERENCE_SECONDS;  // accepted, unused
};

// The spans each speaker's reference would be joined from: speakers in order
// of first appearance, each one's longest usable cues (longer than 0.25 s)
// until target_sec, never past max_sec. Speakers whose cues give nothing
// have no spans. Throws as prepare_speaker_references does for bad cues.
struct ReferenceSpan {
  double start;
  double length;
};
struct SpeakerPlan {
  json::Json speaker;
  std::vector<ReferenceSpan> spans;
  double total = 0.0;
};
std::vector<SpeakerPlan> plan_speaker_references(const json::Json& tasks, const ReferenceLengths& lengths = {});

// Builds the references of the speakers of tasks (an array of cue objects:
// speaker, start, and duration or end) from video_path into output_dir
// ("temp_voices" when empty or none; created). Speakers that get none are
// left out, with a log line. Throws for a cue that is not an object (before
// the folder is made), a length that is no number (when that speaker's turn
// comes: the speakers before it are built and logged), a folder that cannot
// be made, an FFmpeg that cannot start; the part clips never stay behind.
SpeakerReferences prepare_speaker_references(const json::Json& tasks, const std::string& video_path,
                                             const std::optional<std::string>& output_dir,
                                             const ReferenceLengths& lengths = {});

// The entry of key in refs, or null.
const SpeakerReference* find_reference(const SpeakerReferences& refs, const json::Json& key);

}  // namespace qvn::tts
