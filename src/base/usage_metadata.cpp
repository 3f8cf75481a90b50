/*
 * Copies the usage fields of an action's options into a new JSON record. build fetches each field
 * with option, tests it with present and writes it with text_form, so numeric ids end up as text;
 * the duration alone skips the last two and keeps its JSON type.
 */
#include "base/usage_metadata.h"

namespace qvn::usage {

namespace {

// Options that are not an object and names that are missing both read as null, so build needs no
// check of its own.
json::Json option(const json::Json& options, const char* name) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(name);
  return it == options.end() ? json::Json() : *it;
}

}  // namespace

bool present(const json::Json& value) { return !json::is_falsy(value); }

std::string text_form(const json::Json& value) { return json::py_str(value); }

json::Json build(const json::Json& options, std::string_view default_stage, bool with_segment_id) {
  json::Json record = json::Json::object();
  json::Json video = option(options, "usage_video_id");
  json::Json run = option(options, "usage_run_id");
  if (!present(video) || !present(run)) return record;
  record["usage_video_id"] = text_form(video);
  record["usage_run_id"] = text_form(run);
  if (with_segment_id) {
    json::Json segment = option(options, "usage_segment_id");
    if (present(segment)) record["usage_segment_id"] = text_form(segment);
  }
  json::Json stage = option(options, "usage_stage");
  record["usage_stage"] = present(stage) ? text_form(stage) : std::string(default_stage);
  json::Json name = option(options, "usage_video_name");
  if (present(name)) record["usage_video_name"] = text_form(name);
  json::Json duration = option(options, "usage_video_duration_sec");
  // Tested for null rather than with present, so a duration of 0 is still recorded.
  if (!duration.is_null()) record["usage_video_duration_sec"] = duration;
  return record;
}

}  // namespace qvn::usage
