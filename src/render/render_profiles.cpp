/*
 * Resolves a profile name into an encoder preset, thread counts and the FFmpeg arguments that
 * carry them. The name comes from the request, then the environment, then the default; its table
 * row is copied into a config whose thread count is lowered to the processor count and then to the
 * calling thread's share. The environment variable is process-wide and read on every resolution
 * that has no request, while the share is thread-local, so each worker thread needs a ThreadShare
 * of its own.
 */
#include "render/render_profiles.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/text.h"

namespace qvn::render {

const std::vector<RenderProfile>& _RENDER_PERFORMANCE_PROFILES() {
  static const std::vector<RenderProfile> table = {
      {"compatible", "veryfast", 2, "1:1:1"},
      {"balanced", "fast", 6, "1:2:2"},
      {"fast", "veryfast", 12, "2:2:2"},
  };
  return table;
}

namespace {

const RenderProfile& profile_named(std::string_view name) {
  for (const RenderProfile& p : _RENDER_PERFORMANCE_PROFILES()) {
    if (p.name == name) return p;
  }
  // Index 1 is "balanced", so reordering the table changes this fallback. Names from the
  // normaliser have already matched a row.
  return _RENDER_PERFORMANCE_PROFILES()[1];
}

}  // namespace

json::Json RenderPerformanceConfig::to_json() const {
  json::Json j = json::Json::object();
  j["name"] = name;
  j["preset"] = preset;
  j["threads"] = threads;
  j["rife_workers"] = rife_workers;
  return j;
}

std::string _normalize_render_performance_profile(std::optional<std::string_view> value) {
  std::string chosen;
  if (value && !value->empty()) {
    chosen = *value;
  } else if (const char* env = std::getenv(RENDER_PROFILE_ENV); env && *env) {
    chosen = env;
  }
  std::string name = text::lower(text::strip(chosen));
  for (const RenderProfile& p : _RENDER_PERFORMANCE_PROFILES()) {
    if (p.name == name) return name;
  }
  return "balanced";
}

int logical_processor_count() {
  // sysconf returns -1 when it cannot tell, which becomes 1; the upper bound keeps the cast to int
  // in range.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(std::min<long>(n, 1 << 20)) : 1;
}

RenderPerformanceConfig _render_performance_config(std::optional<std::string_view> value, unsigned processors) {
  const RenderProfile& p = profile_named(_normalize_render_performance_profile(value));
  long count = processors == 0 ? 1 : static_cast<long>(processors);
  RenderPerformanceConfig c;
  c.name = p.name;
  c.preset = p.preset;
  // With "fast" (cap 12), 4 processors give 4 threads and 64 give 12.
  c.threads = static_cast<int>(std::max(1L, std::min<long>(count, p.thread_cap)));
  c.rife_workers = p.rife_workers;
  return c;
}

namespace {
thread_local int thread_share = 0;  // 0: the whole budget
}  // namespace

RenderPerformanceConfig _render_performance_config(std::optional<std::string_view> value) {
  RenderPerformanceConfig c = _render_performance_config(value, static_cast<unsigned>(logical_processor_count()));
  // The share can only lower the count: from 12 threads, a share of 3 gives 3 and a share of 20
  // leaves 12.
  if (thread_share > 0) c.threads = std::min(c.threads, thread_share);
  return c;
}

// The earlier share is saved before it is overwritten, so nested shares unwind correctly if
// destroyed in reverse order on the thread that made them.
ThreadShare::ThreadShare(int threads) : previous_(thread_share) { thread_share = std::max(1, threads); }

ThreadShare::~ThreadShare() { thread_share = previous_; }

std::vector<std::string> _render_video_encoder_args(std::string_view crf) {
  RenderPerformanceConfig c = _render_performance_config();
  return {"-c:v", "libx264", "-preset", c.preset, "-crf", std::string(crf), "-threads", std::to_string(c.threads)};
}

std::vector<std::string> _render_filter_thread_args() {
  std::string n = std::to_string(_render_performance_config().threads);
  return {"-filter_threads", n, "-filter_complex_threads", n};
}

bool has_filter_graph(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
    return a == "-vf" || a == "-filter_complex" || a == "-filter_complex_script" || a == "-/filter_complex";
  });
}

std::vector<std::string> _arguments_with_filter_thread_cap(const std::vector<std::string>& arguments) {
  if (!has_filter_graph(arguments)) return arguments;
  // The cap goes in front because the list may end with the output path, and ffmpeg options must
  // precede the file they lead up to.
  std::vector<std::string> out = _render_filter_thread_args();
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

ScopedRenderProfile::ScopedRenderProfile(std::string_view profile) {
  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  if (const char* env = std::getenv(RENDER_PROFILE_ENV)) previous_ = env;
  ::setenv(RENDER_PROFILE_ENV, std::string(profile).c_str(), 1);
}

ScopedRenderProfile::~ScopedRenderProfile() {
  if (previous_) ::setenv(RENDER_PROFILE_ENV, previous_->c_str(), 1);
  else ::unsetenv(RENDER_PROFILE_ENV);
}

}  // namespace qvn::render
