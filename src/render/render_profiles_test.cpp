/*
 * Checks how a profile is chosen, how its thread count is capped, and which arguments are built
 * from it. Tests that prepare the variable do so through ScopedEnv before the first call that
 * reads it. Expected thread counts either come from an explicit processor count or are computed
 * from logical_processor_count(), so they do not depend on the host's number of cores.
 */
#include "render/render_profiles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace qvn::render {
namespace {

using Args = std::vector<std::string>;
using testing::ScopedEnv;

TEST(RenderProfiles, NormalisesTheRequestOrTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "balanced"},
      {" FAST ", std::nullopt, "fast"},
      {"Compatible", "fast", "compatible"},
      {"turbo", "fast", "balanced"},      // a request that names nothing is not the variable's
      {"   ", "compatible", "balanced"},  // nor is one of blanks
      {"", "compatible", "compatible"},
      {std::nullopt, " Fast\t", "fast"},
      {std::nullopt, "turbo", "balanced"},
      {std::nullopt, "", "balanced"},
      {"\u3000fast\u3000", std::nullopt, "fast"},  // Unicode blanks trim too
  };
  for (const Case& c : cases) {
    ScopedEnv env(RENDER_PROFILE_ENV, c.env);
    std::optional<std::string_view> value;
    // Converted by hand so that an absent request stays absent and an empty one stays present but
    // empty. The view borrows from the case table, which outlives the call.
    if (c.value) value = *c.value;
    EXPECT_EQ(_normalize_render_performance_profile(value), c.expected)
        << (c.value ? *c.value : "null") << " / " << (c.env ? *c.env : "unset");
  }
}

TEST(RenderProfiles, ThreadsAreCappedByTheProcessorCount) {
  struct Case {
    unsigned processors;
    int compatible, balanced, fast;
  };
  // Zero processors means unknown and counts as one. The row for 8 lies between the caps: it is
  // above 2 and 6, which therefore apply, but below 12, so "fast" gets 8.
  const Case cases[] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {4, 2, 4, 4}, {8, 2, 6, 8}, {16, 2, 6, 12}, {64, 2, 6, 12}};
  for (const Case& c : cases) {
    EXPECT_EQ(_render_performance_config("compatible", c.processors).threads, c.compatible) << c.processors;
    EXPECT_EQ(_render_performance_config("balanced", c.processors).threads, c.balanced) << c.processors;
    EXPECT_EQ(_render_performance_config("fast", c.processors).threads, c.fast) << c.processors;
  }
  // Comparing the dumped text checks the order of the members as well as their values.
  EXPECT_EQ(json::dumps(_render_performance_config("fast", 16).to_json()),
            R"({"name": "fast", "preset": "veryfast", "threads": 12, "rife_workers": "2:2:2"})");
  EXPECT_EQ(json::dumps(_render_performance_config("compatible", 16).to_json()),
            R"({"name": "compatible", "preset": "veryfast", "threads": 2, "rife_workers": "1:1:1"})");
  RenderPerformanceConfig dflt = _render_performance_config(std::nullopt, 8);
  EXPECT_EQ(dflt.name, "balanced");
  EXPECT_EQ(dflt.preset, "fast");
  EXPECT_EQ(dflt.rife_workers, "1:2:2");
}

TEST(RenderProfiles, ArgumentBuildersFollowTheActiveProfile) {
  ScopedEnv env(RENDER_PROFILE_ENV, "fast");
  const std::string n = std::to_string(_render_performance_config(std::nullopt).threads);
  // 12 is the cap of "fast"; taking the minimum keeps the expectation right on hosts with fewer
  // processors.
  EXPECT_EQ(n, std::to_string(std::min(12, logical_processor_count())));
  EXPECT_EQ(_render_video_encoder_args(), (Args{"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-threads", n}));
  // Positions in the encoder arguments: 3 holds the preset, 5 the CRF and 7 the thread count.
  EXPECT_EQ(_render_video_encoder_args("12")[5], "12");
  EXPECT_EQ(_render_filter_thread_args(), (Args{"-filter_threads", n, "-filter_complex_threads", n}));
  // Every call reads the variable afresh.
  env.set(RENDER_PROFILE_ENV, "compatible");
  const std::string c = std::to_string(std::min(2, logical_processor_count()));
  // "fast" and "compatible" share this preset, so the switch of profile shows only in the thread
  // counts checked next, and only on a host with more than two processors.
  EXPECT_EQ(_render_video_encoder_args()[3], "veryfast");
  EXPECT_EQ(_render_video_encoder_args()[7], c);
  EXPECT_EQ(_render_filter_thread_args()[1], c);
}

TEST(RenderProfiles, FilterThreadCapGoesInFrontOfFilterGraphRuns) {
  ScopedEnv env(RENDER_PROFILE_ENV, "compatible");
  const Args cap = _render_filter_thread_args();
  // One list for each option that has_filter_graph recognises.
  const Args capped[] = {{"-i", "a.mp4", "-vf", "scale=2:2", "o.mp4"},
                         {"-filter_complex", "[0:a]anull[o]"},
                         {"-filter_complex_script", "g.txt"},
                         {"-/filter_complex", "g.txt"}};
  for (const Args& a : capped) {
    Args expected = cap;
    expected.insert(expected.end(), a.begin(), a.end());
    EXPECT_EQ(_arguments_with_filter_thread_cap(a), expected) << a[0];
  }
  // Near misses that must come back unchanged: an empty list, a per-stream audio filter, another
  // letter case, a longer name and a leading blank. Matching is on the whole element.
  const Args plain[] = {{}, {"-i", "a.wav", "-filter:a", "volume=2", "o.wav"}, {"-VF", "x", "-vfx", " -vf"}};
  for (const Args& a : plain) EXPECT_EQ(_arguments_with_filter_thread_cap(a), a);
}

TEST(RenderProfiles, ScopedProfileRestoresTheEarlierState) {
  ScopedEnv env(RENDER_PROFILE_ENV, std::nullopt);
  try {
    ScopedRenderProfile scope("fast");
    EXPECT_EQ(_normalize_render_performance_profile(), "fast");
    // Unwinding runs the destructor before the handler is entered. The check after it expects a
    // null pointer, so a variable left behind with an empty value would fail.
    throw std::runtime_error("merge failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(std::getenv(RENDER_PROFILE_ENV), nullptr);
  // The capital and the trailing blank show that the raw old value is put back: restoring a
  // normalised "compatible" would fail the last comparison.
  env.set(RENDER_PROFILE_ENV, "Compatible ");
  {
    ScopedRenderProfile scope("balanced");
    EXPECT_STREQ(std::getenv(RENDER_PROFILE_ENV), "balanced");
  }
  EXPECT_STREQ(std::getenv(RENDER_PROFILE_ENV), "Compatible ");
}

}  // namespace
}  // namespace qvn::render
