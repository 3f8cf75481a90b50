// The "merge" / "merge_video" action: options to merge arguments, and the
// merge's answer to one result object.
#pragma once

#include <string>
#include <string_view>

namespace qvn::render {

// The dubbing gain from --tts_volume: 0 means the default 1.2; otherwise
// held to 0.5..3.0 (anything that is not a number gives 0.5).
double dubbing_volume(double requested);

// A merge failure as the result shows it: up to 600 characters whole,
// longer ones cut to their last 10 lines and a line counting them all.
std::string trim_merge_failure(std::string_view message);

}  // namespace qvn::render
