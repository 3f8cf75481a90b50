// Render performance profiles: how hard one merge's FFmpeg runs may use the
// machine. The active profile lives in QVN_RENDER_PERFORMANCE_PROFILE, so the
// encoder runs of every step a merge hands its work to follow it as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qvn::render {

inline constexpr const char* RENDER_PROFILE_ENV = "QVN_RENDER_PERFORMANCE_PROFILE";

struct RenderProfile {
  std::string_view name;
  std::string_view preset;  // libx264 "-preset"
  int thread_cap;           // most threads for one encoder or one filter graph
  std::string_view rife_workers;  // the interpolator's "-j"
};

// "compatible", "balanced", "fast", in that order.
const std::vector<RenderProfile>& _RENDER_PERFORMANCE_PROFILES();

struct RenderPerformanceConfig {
  std::string name;
  std::string preset;
  int threads = 1;  // the cap, lowered to the logical processor count
  std::string rife_workers;
  // {"name", "preset", "threads", "rife_workers"}, in that order.
  json::Json to_json() const;
};

// A non-empty value is the request; otherwise the environment variable.
// Trimmed and lower-cased; anything that names no profile is "balanced".
std::string _normalize_render_performance_profile(std::optional<std::string_view> value = std::nullopt);

// The logical processors the system reports, at least 1.
int logical_processor_count();

// Within a ThreadShare on the calling thread, threads is at most its share.
RenderPerformanceConfig _render_performance_config(std::optional<std::string_view> value = std::nullopt);
// The same for a machine with this many processors (0: unknown).
RenderPerformanceConfig _render_performance_config(std::optional<std::string_view> value, unsigned processors);

// "-c:v", "libx264", "-preset", P, "-crf", crf, "-threads", N for the active profile.
std::vector<std::string> _render_video_encoder_args(std::string_view crf = "18");
// "-filter_threads", N, "-filter_complex_threads", N for the active profile.
std::vector<std::string> _render_filter_thread_args();
// Whether one element is exactly a filter-graph option.
bool has_filter_graph(const std::vector<std::string>& arguments);
// The filter-thread cap in front of arguments that run a filter graph; a
// plain copy otherwise.
std::vector<std::string> _arguments_with_filter_thread_cap(const std::vector<std::string>& arguments);

// While it lives, the encoders and filter graphs that the calling thread
// starts use at most `threads` threads (at least 1): that thread's share of
// the profile's budget when several children run side by side.
class ThreadShare {
 public:
  explicit ThreadShare(int threads);
  ~ThreadShare();
  ThreadShare(const ThreadShare&) = delete;
  ThreadShare& operator=(const ThreadShare&) = delete;

 private:
  int previous_;
};

// Sets the active profile for one scope and restores the earlier state (the
// old value, or no variable) when the scope ends, by return or by throw.
class ScopedRenderProfile {
 public:
  explicit ScopedRenderProfile(std::string_view profile);
  ~ScopedRenderProfile();
  ScopedRenderProfile(const ScopedRenderProfile&) = delete;
  ScopedRenderProfile& operator=(const ScopedRenderProfile&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace qvn::render
