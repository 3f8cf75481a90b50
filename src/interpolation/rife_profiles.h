// How interpolation attempts are run: the order of execution profiles
// (automatic device first, then lighter settings and other devices, the
// last profile that worked in front), where the PNG frames may be written,
// and which interpolator failures end the retries at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::interpolation {

struct RifeExecutionProfile {
  std::optional<std::string> device;  // none: the interpolator chooses
  std::string workers;                // "-j" value, "a:b:c"
  bool uhd_mode = false;              // "-u"
  std::string label;
  // The same configuration: the label does not count.
  bool same_configuration(const RifeExecutionProfile& other) const {
    return device == other.device && workers == other.workers && uhd_mode == other.uhd_mode;
  }
};

inline constexpr std::int64_t _RIFE_MAX_ESTIMATED_TEMP_BYTES = 51539607552LL;  // 48 GiB
inline constexpr std::int64_t _RIFE_MIN_FREE_RESERVE_BYTES = 2147483648LL;     // 2 GiB

// Runtime key -> the profile that last produced an accepted clip, for this
// process only.
std::map<std::string, RifeExecutionProfile>& _RIFE_PROFILE_CACHE();

// (runtime key, profiles in the order to try them) under the active render
// performance profile.
std::pair<std::string, std::vector<RifeExecutionProfile>> _rife_execution_profiles(const std::string& rife_exe);

// Bytes of PNG frames the job is estimated to need.
std::int64_t rife_estimated_temp_bytes(std::int64_t width, std::int64_t height, std::int64_t source_frames,
                                       std::int64_t target_frames);
// What may be used of free_bytes after the reserve.
std::int64_t rife_usable_bytes(std::int64_t free_bytes);

// The free space available to the user on the file system of a folder;
// throws std::system_error.
using FreeSpaceQuery = std::function<std::int64_t(const std::string& folder)>;
std::int64_t free_space_of(const std::string& folder);

// The folder to create the job's scratch folder under (the system
// temporary folder, then the output's folder), with a log line; throws
// std::runtime_error when the job is invalid, too large or fits nowhere.
std::string _select_rife_temp_parent(const std::string& output_path, std::int64_t width, std::int64_t height,
                                     std::int64_t source_frames, std::int64_t target_frames,
                                     const FreeSpaceQuery& free_space = free_space_of);

// Whether a failed run's output names a full disk or a denied access.
bool _rife_process_failure_is_fatal(std::optional<std::string_view> message);

}  // namespace qvn::interpolation
