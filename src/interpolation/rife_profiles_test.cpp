/*
 * Pins down the profile order, the disk budget arithmetic, the folder choice and the fatal failure
 * markers. Free space comes from injected query functions in the folder tests, so exact boundaries
 * can be set without depending on the real disk, and the recorded queries show which folders were
 * examined and in what order. The profile test works on the process-wide cache and therefore
 * clears it at both ends.
 */
#include "interpolation/rife_profiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "base/paths.h"
#include "render/render_profiles.h"
#include "testing/console_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::interpolation {
namespace {

// Flattens a profile into one line, with the label included, so that a failed comparison prints
// readable text and label changes are caught although same_configuration ignores them.
std::string row(const RifeExecutionProfile& p) {
  return (p.device ? *p.device : "none") + " " + p.workers + " " + (p.uhd_mode ? "uhd" : "-") + " " + p.label;
}

std::vector<std::string> rows(const std::vector<RifeExecutionProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(row(p));
  return out;
}

TEST(RifeProfiles, FixedOrderWithTheLastSuccessFirst) {
  // The cache outlives a single test, so an entry left by another one could move to the front and
  // upset the fixed order expected here.
  _RIFE_PROFILE_CACHE().clear();
  render::ScopedRenderProfile balanced("balanced");
  auto [key, profiles] = _rife_execution_profiles("/Opt/RIFE/rife-ncnn-vulkan");
  EXPECT_EQ(key, "/opt/rife/rife-ncnn-vulkan|balanced");
  const std::vector<std::string> fixed = {
      "none 1:2:2 - 自动 GPU（balanced）", "none 1:1:1 uhd 自动 GPU（低显存/UHD）", "1 1:1:1 uhd GPU 1（低显存/UHD）",
      "0 1:1:1 uhd GPU 0（低显存/UHD）",   "2 1:1:1 uhd GPU 2（低显存/UHD）",      "3 1:1:1 uhd GPU 3（低显存/UHD）",
      "-1 1:2:2 - CPU RIFE"};
  EXPECT_EQ(rows(profiles), fixed);

  // Index 3 is GPU 0, after the two automatic rows and GPU 1. Once cached it must lead the next
  // list, and its usual row must vanish, which keeps the total at seven.
  _RIFE_PROFILE_CACHE()[key] = profiles[3];
  auto [same_key, cached] = _rife_execution_profiles("/opt/rife/RIFE-NCNN-VULKAN");
  EXPECT_EQ(same_key, key);  // paths differing in case share the entry
  EXPECT_EQ(rows(cached), (std::vector<std::string>{fixed[3], fixed[0], fixed[1], fixed[2], fixed[4], fixed[5], fixed[6]}));

  render::ScopedRenderProfile compatible("compatible");
  auto [other_key, light] = _rife_execution_profiles("/opt/rife/rife-ncnn-vulkan");
  EXPECT_EQ(other_key, "/opt/rife/rife-ncnn-vulkan|compatible");
  ASSERT_EQ(light.size(), 7u);  // rows 1 and 2 differ in UHD mode only
  EXPECT_EQ(row(light[0]), "none 1:1:1 - 自动 GPU（compatible）");
  render::ScopedRenderProfile fast("fast");
  // A different path and profile give a fresh key, so nothing cached interferes; the last row is
  // the CPU one, which takes its worker counts from the active profile.
  EXPECT_EQ(_rife_execution_profiles("x").second.back().workers, "2:2:2");
  _RIFE_PROFILE_CACHE().clear();
}

TEST(RifeTempSpace, EstimateCeilingAndReserve) {
  EXPECT_EQ(rife_estimated_temp_bytes(1920, 1080, 100, 150), static_cast<std::int64_t>(1920.0 * 1080 * 3.15 * 250));
  constexpr std::int64_t GiB = 1073741824;
  // A tenth of 100 GiB is 10 GiB, which exceeds the 2 GiB minimum. In the next two cases the
  // minimum applies instead, and the second of them would go negative without the clamp.
  EXPECT_EQ(rife_usable_bytes(100 * GiB), 90 * GiB);
  EXPECT_EQ(rife_usable_bytes(10 * GiB), 8 * GiB);
  EXPECT_EQ(rife_usable_bytes(3 * GiB / 2), 0);
  EXPECT_EQ(rife_usable_bytes(0), 0);

  testing::TempDir dir;
  // Throws std::logic_error, which neither the selector nor the handlers below catch, so the test
  // fails if a rejected job gets as far as a disk query.
  auto never = [](const std::string&) -> std::int64_t { throw std::logic_error("no disk may be examined"); };
  for (auto [w, h, s, t] : {std::tuple{0, 1080, 1, 1}, std::tuple{1920, -1, 1, 1}, std::tuple{1920, 1080, 0, 1},
                            std::tuple{1920, 1080, 1, 0}}) {
    try {
      _select_rife_temp_parent((dir / "out.mp4").string(), w, h, s, t, never);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "RIFE 临时空间预算参数无效");
    }
  }
  try {
    // 3840 * 2160 * 3.15 * 2000 frames is 52,254,720,000 bytes, or 48.7 GiB, just above the
    // ceiling of 51,539,607,552.
    _select_rife_temp_parent((dir / "out.mp4").string(), 3840, 2160, 800, 1200, never);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RIFE 临时帧预计占用 48.7 GB，超过单任务上限 48 GB");
  }
}

TEST(RifeTempSpace, TriesTheTemporaryFolderThenTheOutputFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "out");
  // Points the system temporary folder at a folder of this test, so both candidates are known and
  // really exist, as the selector's folder check demands.
  testing::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  const std::string tmp_dir = (dir / "tmp").string(), out_dir = (dir / "out").string();
  constexpr std::int64_t GiB = 1073741824;
  const std::int64_t need = rife_estimated_temp_bytes(1920, 1080, 100, 150);
  std::map<std::string, std::int64_t> free_space;
  std::vector<std::string> asked;
  // Records each folder asked about and treats one without an entry in free_space as a failed
  // query, which exercises the collected error text.
  auto query = [&](const std::string& folder) -> std::int64_t {
    asked.push_back(folder);
    auto it = free_space.find(folder);
    if (it == free_space.end()) throw paths::OsError(ENOENT, folder);
    return it->second;
  };
  testing::ConsoleCapture console;
  free_space = {{tmp_dir, 100 * GiB}};
  EXPECT_EQ(_select_rife_temp_parent(out_dir + "/a.mp4", 1920, 1080, 100, 150, query), tmp_dir);
  EXPECT_EQ(console.out(), "[RIFE] PNG 临时空间预算 1.52 GB，使用 " + tmp_dir + "（可用 100.0 GB）。\n");

  // Exactly the usable space is enough; the output folder comes second.
  free_space = {{tmp_dir, 1 * GiB}, {out_dir, need + 2 * GiB}};
  asked.clear();
  // The temporary folder's 1 GiB is swallowed by the reserve. The output folder has about 3.52
  // GiB, a tenth of which is below 2 GiB, so exactly `need` remains usable and the inclusive
  // comparison accepts it.
  EXPECT_EQ(_select_rife_temp_parent(out_dir + "/a.mp4", 1920, 1080, 100, 150, query), out_dir);
  EXPECT_EQ(asked, (std::vector<std::string>{tmp_dir, out_dir}));

  // The temporary folder now has no entry and fails its query, while 1.5 GiB in the output folder
  // leaves nothing usable. The message must carry both reasons, in the order tried.
  free_space = {{out_dir, 3 * GiB / 2}};
  try {
    _select_rife_temp_parent(out_dir + "/a.mp4", 1920, 1080, 100, 150, query);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "RIFE 临时磁盘空间不足: " + tmp_dir + ": [Errno 2] No such file or directory: '" +
                                         tmp_dir + "' | " + out_dir + ": need=1.5GB, usable=0.0GB");
  }
  // The output folder is the temporary folder: examined once.
  asked.clear();
  free_space = {};
  // The job needs only 64 * 48 * 3.15 * 5 = 48,384 bytes; it fails because the query throws, not
  // for lack of space.
  EXPECT_THROW(_select_rife_temp_parent(tmp_dir + "/a.mp4", 64, 48, 2, 3, query), std::runtime_error);
  EXPECT_EQ(asked.size(), 1u);
  // A missing output folder is skipped without a failure text.
  free_space = {{tmp_dir, 1 * GiB}};
  try {
    _select_rife_temp_parent((dir / "no-out" / "a.mp4").string(), 1920, 1080, 100, 150, query);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "RIFE 临时磁盘空间不足: " + tmp_dir + ": need=1.5GB, usable=0.0GB");
  }
  // The real query answers for a real folder.
  EXPECT_GT(free_space_of(dir.path().string()), 0);
  EXPECT_THROW(free_space_of((dir / "nowhere").string()), std::system_error);
}

TEST(RifeFatalFailures, DiskAndPermissionMarkers) {
  // The cases cover mixed case, markers inside longer text and near misses: running out of device
  // memory or ordinary memory must not be taken for a full disk.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"write: No Space Left on Device", true}, {"错误：拒绝访问", true},      {"Disk full", true},
      {"READ-ONLY FILE SYSTEM", true},          {"设备上没有空间", true},      {"permission denied: x", true},
      {"vkAllocateMemory failed: out of device memory", false},              {"", false},
      {std::nullopt, false},                    {"not enough memory", false},
  };
  for (const auto& [text, fatal] : cases) EXPECT_EQ(_rife_process_failure_is_fatal(text), fatal) << text.value_or("none");
}

}  // namespace
}  // namespace qvn::interpolation
