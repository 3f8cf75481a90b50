/*
 * Builds the ordered list of ways to run the interpolator, picks a folder with room for its PNG
 * frames, and recognises failure texts that are fatal. The list starts with whatever the
 * process-wide cache holds for the executable and the active performance profile; this code only
 * reads that cache, so a caller has to store the profile that worked. The folder choice runs in a
 * fixed sequence: check the parameters, estimate the bytes, compare them with the job ceiling,
 * then query candidate folders until one has enough space left after the reserve.
 */
#include "interpolation/rife_profiles.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/console.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/text.h"
#include "render/render_profiles.h"

namespace qvn::interpolation {

namespace fs = std::filesystem;

std::map<std::string, RifeExecutionProfile>& _RIFE_PROFILE_CACHE() {
  static std::map<std::string, RifeExecutionProfile> cache;
  return cache;
}

std::pair<std::string, std::vector<RifeExecutionProfile>> _rife_execution_profiles(const std::string& rife_exe) {
  const render::RenderPerformanceConfig performance = render::_render_performance_config();
  const std::string& primary = performance.rife_workers;
  const std::string& name = performance.name;
  // Lower-casing lets spellings of a path that differ only in case share an entry. The profile
  // name in the key keeps a choice made under one performance setting from leading the list under
  // another.
  const std::string runtime_key = text::lower(paths::abspath(rife_exe)) + "|" + name;
  std::vector<RifeExecutionProfile> candidates;
  auto& cache = _RIFE_PROFILE_CACHE();
  if (auto it = cache.find(runtime_key); it != cache.end()) candidates.push_back(it->second);
  const std::string low_memory = "（低显存/UHD）";
  candidates.push_back({std::nullopt, primary, false, "自动 GPU（" + name + "）"});
  candidates.push_back({std::nullopt, "1:1:1", true, "自动 GPU" + low_memory});
  for (const char* gpu : {"1", "0", "2", "3"}) {
    candidates.push_back({std::string(gpu), "1:1:1", true, std::string("GPU ") + gpu + low_memory});
  }
  candidates.push_back({std::string("-1"), primary, false, "CPU RIFE"});
  std::vector<RifeExecutionProfile> kept;
  // The first of several equal configurations wins, so a cached profile keeps the front place and
  // its later twin is dropped. With GPU 0 cached, the order becomes GPU 0, automatic, automatic
  // low-memory, GPU 1, 2, 3, CPU.
  for (const auto& candidate : candidates) {
    bool seen = std::any_of(kept.begin(), kept.end(),
                            [&](const RifeExecutionProfile& p) { return p.same_configuration(candidate); });
    if (!seen) kept.push_back(candidate);
  }
  return {runtime_key, kept};
}

std::int64_t rife_estimated_temp_bytes(std::int64_t width, std::int64_t height, std::int64_t source_frames,
                                       std::int64_t target_frames) {
  const double pixels = static_cast<double>(width * height);
  // Source and target frames both count: 1920x1080 with 100 and 150 frames gives 2,073,600 * 3.15
  // * 250 = 1,632,960,000 bytes, about 1.52 GiB.
  const double estimate = (pixels * 3.15) * static_cast<double>(source_frames + target_frames);
  return static_cast<std::int64_t>(std::trunc(estimate));
}

std::int64_t rife_usable_bytes(std::int64_t free_bytes) {
  const auto tenth = static_cast<std::int64_t>(std::trunc(static_cast<double>(free_bytes) * 0.1));
  // The tenth overtakes the fixed 2 GiB once more than 20 GiB is free: 100 GiB leaves 90 usable,
  // 10 GiB leaves 8, and 1.5 GiB is clamped to 0 below.
  const std::int64_t reserve = std::max(_RIFE_MIN_FREE_RESERVE_BYTES, tenth);
  return std::max<std::int64_t>(0, free_bytes - reserve);
}

std::int64_t free_space_of(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    throw paths::OsError(errno, folder);
  }
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize. Both
  // factors are widened before the multiplication because the block count type can be 32 bits
  // wide.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

namespace {

constexpr double kGiB = 1073741824.0;

std::string gb(std::int64_t bytes, int decimals) { return num::fixed(static_cast<double>(bytes) / kGiB, decimals); }

bool is_folder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string _select_rife_temp_parent(const std::string& output_path, std::int64_t width, std::int64_t height,
                                     std::int64_t source_frames, std::int64_t target_frames,
                                     const FreeSpaceQuery& free_space) {
  // The smallest value stands for all four, so a single zero or negative parameter rejects the job
  // before an estimate is made or a disk is queried.
  if (std::min({width, height, source_frames, target_frames}) <= 0) {
    throw std::runtime_error("RIFE 临时空间预算参数无效");
  }
  const std::int64_t estimated = rife_estimated_temp_bytes(width, height, source_frames, target_frames);
  if (estimated > _RIFE_MAX_ESTIMATED_TEMP_BYTES) {
    throw std::runtime_error("RIFE 临时帧预计占用 " + gb(estimated, 1) + " GB，超过单任务上限 " +
                             gb(_RIFE_MAX_ESTIMATED_TEMP_BYTES, 0) + " GB");
  }
  std::string output_parent = paths::dirname(paths::abspath(output_path));
  if (output_parent.empty()) output_parent = ".";
  std::set<std::string> checked;
  std::string failures;
  auto fail = [&failures](const std::string& text) {
    if (!failures.empty()) failures += " | ";
    failures += text;
  };
  for (const std::string& candidate : {files::system_temp_dir(), output_parent}) {
    const std::string resolved = paths::abspath(candidate);
    // A candidate that is not a folder is passed over without a failure text, and the set keeps a
    // folder that is both temporary and output folder from being queried twice.
    if (checked.count(resolved) || !is_folder(resolved)) continue;
    checked.insert(resolved);
    std::int64_t free_bytes = 0;
    try {
      free_bytes = free_space(resolved);
    } catch (const std::system_error& e) {
      // A failed query only rules out this candidate; its reason is kept for the final message.
      // Exceptions other than std::system_error leave the function.
      fail(resolved + ": " + e.what());
      continue;
    }
    const std::int64_t usable = rife_usable_bytes(free_bytes);
    if (estimated <= usable) {
      console::print_line_flushed("[RIFE] PNG 临时空间预算 " + gb(estimated, 2) + " GB，使用 " + resolved + "（可用 " +
                                  gb(free_bytes, 1) + " GB）。");
      return resolved;
    }
    fail(resolved + ": need=" + gb(estimated, 1) + "GB, usable=" + gb(usable, 1) + "GB");
  }
  throw std::runtime_error("RIFE 临时磁盘空间不足: " + failures);
}

bool _rife_process_failure_is_fatal(std::optional<std::string_view> message) {
  static const char* const markers[] = {"no space left", "no space on device", "disk full", "not enough space",
                                        "there is not enough space", "permission denied", "access is denied",
                                        "read-only file system", "read only file system", "磁盘空间不足",
                                        "设备上没有空间", "拒绝访问"};
  // The markers are written in lower case to match this lowered text. A missing message becomes
  // empty text, which contains no marker and so is not fatal.
  const std::string text = text::lower(message.value_or(std::string_view()));
  for (const char* marker : markers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qvn::interpolation
