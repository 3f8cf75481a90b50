// The billing context of a run (which video, which user-initiated run,
// which billable stage), copied into the JSON bodies of authenticated
// requests to the vendor cloud. Recognition and synthesis build it by the
// same rules.
#pragma once

#include <string_view>

#include "base/json.h"

namespace qvn::usage {

// From the action's options (an object of option name to value; a missing
// or null option is absent). Empty unless both "usage_video_id" and
// "usage_run_id" are present. Fields in order: usage_video_id, usage_run_id,
// [usage_segment_id when with_segment_id and present], usage_stage (the
// option, else default_stage), usage_video_name when present,
// usage_video_duration_sec when not null (unchanged).
json::Json build(const json::Json& options, std::string_view default_stage, bool with_segment_id = false);

// A value counts as present unless it is null, false, zero or empty.
bool present(const json::Json& value);
// Its text form, Python's str(): text as is, numbers in decimal, "True" for
// true, lists and objects in Python's repr form.
std::string text_form(const json::Json& value);

}  // namespace qvn::usage
