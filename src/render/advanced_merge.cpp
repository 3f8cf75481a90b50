/*
 * Answers each advanced merge call by throwing an error that names the requested strategy, so
 * callers never receive a success or failure value.
 */
#include "render/advanced_merge.h"

#include <stdexcept>

namespace qvn::render {

bool merge_video_advanced(const std::string&, const json::Json&, const std::string&, const std::string& strategy,
                          const AdvancedMergeOptions&) {
  throw std::runtime_error("高级合并异常: the advanced timeline renderer (strategy \"" + strategy +
                           "\") is not available in this build");
}

}  // namespace qvn::render
