/*
 * Builds one reference WAV per speaker by choosing spans from the cue list and cutting them from
 * the source video. group_cues sorts the cues by speaker, plan_group picks spans from one group,
 * and prepare_speaker_references cuts them and renames or joins the results.
 * plan_speaker_references stops after planning and touches no disk; both go through the same two
 * steps, so they choose the same spans. Groups hold pointers into the cue array, which must
 * outlive them unchanged.
 */
#include "tts/speaker_references.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/console.h"
#include "base/crypto.h"
#include "base/fatal_signal.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "tts/module.h"
#include "tts/reference_clip.h"
#include "tts/task_fields.h"

namespace qvn::tts {

namespace fs = std::filesystem;
using json::Json;

// A label that is not text, such as 0 or false, is a valid key; null and blank text alone mean no
// speaker.
Json speaker_group_key(const Json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_string() && text::strip(value.get_ref<const std::string&>()).empty()) return nullptr;
  return value;
}

std::string speaker_tag(const Json& key) {
  return key.is_null() ? std::string("x") : json::py_str(key);
}

const SpeakerReference* find_reference(const SpeakerReferences& refs, const Json& key) {
  for (const SpeakerReference& ref : refs) {
    if (same_key(ref.speaker, key)) return &ref;
  }
  return nullptr;
}

namespace {

constexpr double kShortestSpan = 0.25;
// Keeps the tag's share of a file name well inside the 255-byte limit.
constexpr std::size_t kTagBytes = 100;

// The tag as one file-name component: no separator, no control character.
std::string file_tag(const std::string& tag) {
  // Whole code points are copied, so the byte limit never splits a character: of three-byte
  // characters 33 fit, as a 34th would make 102 bytes. Different tags can give the same result,
  // such as a/b and a_b.
  std::string out;
  for (std::size_t i = 0; i < tag.size();) {
    const text::CodePoint cp = text::decode_one(tag, i);
    if (out.size() + cp.size > kTagBytes) break;
    if (cp.cp == '/' || cp.cp == '\\' || cp.cp < 0x20 || cp.cp == 0x7f) {
      out += '_';
    } else {
      out.append(tag, i, cp.size);
    }
    i += cp.size;
  }
  return out;
}

std::string short_hex() {
  return crypto::random_uuid4_hex().substr(0, 6);
}

// A path inside single quotes of FFmpeg's concat list.
std::string concat_quoted(const std::string& path) {
  // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct Candidate {
  double start;
  double duration;
};

std::vector<Candidate> candidates_of(const std::vector<const Json*>& cues) {
  std::vector<Candidate> out;
  for (const Json* cue : cues) {
    const Json start = member(*cue, "start");
    const Json duration = cue_length(*cue);
    if (start.is_null() || json::is_falsy(duration)) continue;
    const std::optional<double> length = json::number_value(duration);
    if (!length) {
      throw std::invalid_argument(
          fmt::format("'<=' not supported between instances of '{}' and 'float'", py_type_name(duration)));
    }
    // A NaN length is no length at all.
    if (!(*length > kShortestSpan)) continue;
    out.push_back({json::py_float(start), *length});
  }
  // Longest first; equal lengths keep their cue order, so the same input gives the same plan. The
  // comparison relies on NaN lengths having been dropped above.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.duration > b.duration; });
  return out;
}

// Removes its files when the speaker is done, whichever way.
struct PartClips {
  std::vector<std::string> paths;
  std::vector<fatal::Removal> removals;
  // A single clip that was renamed into place is no longer at its path, so removing it does
  // nothing. Errors are ignored because a destructor must not throw.
  ~PartClips() {
    for (const std::string& p : paths) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};

// True when the joined reference is in place at ref_path.
bool join_clips(const std::vector<std::string>& clips, const std::string& ref_path) {
  const std::string list_path = ref_path + ".txt";
  fatal::Removal list_removal(list_path, fatal::Kind::File);
  // Deletes the list on return and on a throw alike. It holds a reference, so list_path must be
  // declared before it.
  struct ListFile {
    const std::string& path;
    ~ListFile() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } list_guard{list_path};
  {
    std::ofstream list(list_path, std::ios::binary | std::ios::trunc);
    // Absolute paths, because FFmpeg resolves relative entries against the list file's folder, not
    // the working directory; -safe 0 below makes it accept them.
    for (const std::string& clip : clips) list << "file " << concat_quoted(paths::abspath(clip)) << "\n";
    // Closing flushes the buffer, so a failed write shows in the stream state before FFmpeg reads
    // the list.
    list.close();
    if (!list) throw paths::OsError(errno ? errno : EIO, list_path);
  }
  outfile::PendingOutput out(ref_path);
  proc::Options options;
  options.output = proc::Output::Discard;
  const proc::Result r = proc::run({ffmpeg_exe(), "-y", "-f", "concat", "-safe", "0", "-i", paths::media_arg(list_path),
                                    "-c", "copy", paths::media_arg(out.temp_path().string())},
                                   options);
  std::error_code ec;
  // A successful exit is not enough: the file must also exist and exceed 1000 bytes. Otherwise the
  // pending output is left uncommitted.
  const bool usable = r.ok() && fs::is_regular_file(out.temp_path(), ec) && fs::file_size(out.temp_path(), ec) > 1000;
  if (!usable || ec) return false;
  out.commit();
  return true;
}

}  // namespace

namespace {

using CueGroup = std::pair<Json, std::vector<const Json*>>;

// Groups in order of first appearance; cues without a speaker count only
// when no cue has one.
std::vector<CueGroup> group_cues(const Json& tasks) {
  std::vector<CueGroup> groups;
  std::vector<const Json*> anonymous;
  KeyIndex index;
  index.reserve(tasks.size());
  for (const Json& cue : tasks) {
    const Json key = speaker_group_key(member(cue, "speaker"));
    if (key.is_null()) {
      anonymous.push_back(&cue);
      continue;
    }
    // insert gives back the position stored for a known key, or the one offered for a new key.
    // Speakers A, B, A give 0, 1, 0, so the third cue joins the first group.
    const std::size_t position = index.insert(key, groups.size());
    if (position == groups.size())
      groups.push_back({key, {&cue}});
    else
      groups[position].second.push_back(&cue);
  }
  if (groups.empty() && !anonymous.empty()) groups.push_back({nullptr, anonymous});
  return groups;
}

SpeakerPlan plan_group(const CueGroup& group, const ReferenceLengths& lengths) {
  SpeakerPlan plan{group.first, {}, 0.0};
  for (const Candidate& c : candidates_of(group.second)) {
    // Testing the total before each span lets the last one overshoot the target, up to the
    // maximum. With 12 and 20, cues of 11.5 and 11 s give 11.5 and then min(11, 8.5) = 8.5,
    // together 20; cues of 9, 8 and 5 s stop at 17.
    if (plan.total >= lengths.target_sec) break;
    const double length = std::min(c.duration, lengths.max_sec - plan.total);
    if (length <= kShortestSpan) continue;
    plan.spans.push_back({c.start, length});
    plan.total += length;
  }
  return plan;
}

}  // namespace

std::vector<SpeakerPlan> plan_speaker_references(const Json& tasks, const ReferenceLengths& lengths) {
  std::vector<SpeakerPlan> plans;
  for (const CueGroup& group : group_cues(tasks)) plans.push_back(plan_group(group, lengths));
  return plans;
}

SpeakerReferences prepare_speaker_references(const Json& tasks, const std::string& video_path,
                                             const std::optional<std::string>& output_dir,
                                             const ReferenceLengths& lengths) {
  // A bad cue of a later speaker fails only when that speaker's turn comes,
  // after the earlier speakers were built and logged.
  const std::vector<CueGroup> groups = group_cues(tasks);
  const std::string base = output_dir && !output_dir->empty() ? *output_dir : std::string("temp_voices");
  fs::create_directories(base);

  SpeakerReferences refs;
  for (const CueGroup& group : groups) {
    const SpeakerPlan plan = plan_group(group, lengths);
    const std::string tag = speaker_tag(plan.speaker);
    const Json& key = plan.speaker;
    const std::vector<ReferenceSpan>& picked = plan.spans;
    const double total = plan.total;
    if (picked.empty()) continue;
    if (total + 0.01 < lengths.min_sec) {
      console::print_line_flushed(
          fmt::format("[VClone] speaker {}: only {:.1f}s real speech; requires at least {:.1f}s, skipping provider "
                      "request",
                      tag, total, lengths.min_sec));
      continue;
    }

    PartClips parts;
    bool all_cut = true;
    for (std::size_t j = 0; j < picked.size(); ++j) {
      const std::string clip = paths::join(base, "vcref_part_" + short_hex() + "_" + std::to_string(j) + ".wav");
      // Registered before the cut starts, so a partly written clip is covered too.
      parts.removals.emplace_back(clip, fatal::Kind::File);
      parts.paths.push_back(clip);
      if (!extract_reference_audio(video_path, Json(picked[j].start), Json(picked[j].length), clip)) {
        all_cut = false;
        // One failed cut gives up this speaker's reference; the outer loop goes on to the next
        // speaker.
        break;
      }
    }
    bool entered = false;
    if (all_cut) {
      // The random part keeps apart speakers whose tags became equal in file_tag.
      const std::string ref_path = paths::join(base, "vcref_spk_" + file_tag(tag) + "_" + short_hex() + ".wav");
      if (parts.paths.size() == 1) {
        // One part needs no join, and the rename stays within base.
        fs::rename(parts.paths.front(), ref_path);
        entered = true;
      } else {
        entered = join_clips(parts.paths, ref_path);
      }
      if (entered) refs.push_back({key, ref_path});
    }
    if (entered) {
      console::print_line_flushed(
          fmt::format("[VClone] speaker {}: reference {:.1f}s from {} segment(s)", tag, total, picked.size()));
    } else {
      console::print_line_flushed(
          fmt::format("[VClone] speaker {}: reference merge failed, falling back to per-segment clips", tag));
    }
  }
  return refs;
}

}  // namespace qvn::tts
