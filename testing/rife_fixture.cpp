/*
 * Builds a fake interpolator folder on disk and the JSON manifest of sizes and hashes that
 * describes it. Installation writes fixed bytes, manifest_of reads them back from disk, and
 * write_atomically puts both kinds of file in place, so files have to be installed before their
 * manifest is made. The remaining helpers read back what a run left behind: job folders by name
 * prefix, and recorded calls line by line.
 */
#include "testing/rife_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/json.h"
#include "base/paths.h"
#include "interpolation/rife_runtime.h"
#include "runtime/file_transfer.h"
#include "testing/backend_run.h"
#include "testing/temp_dir.h"

namespace qvn::testing {

namespace fs = std::filesystem;

namespace {

// The temporary file sits in the target's own folder, as in .flownet.bin.tmp-4242, because a
// rename replaces its target in one step only within one filesystem. The process id keeps
// concurrent test programs off each other's temporary file.
void write_atomically(const fs::path& target, const std::string& bytes, unsigned mode) {
  fs::create_directories(target.parent_path());
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, so the bytes are flushed before the mode is set and the
    // final name appears.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(tmp.c_str(), mode);
  fs::rename(tmp, target);
}

}  // namespace

void install_rife_standin(const fs::path& root) {
  const std::string program = read_file(fs::path(QVN_BINARY_DIR) / "tools" / "rife_standin");
  if (program.empty()) throw std::runtime_error("the rife stand-in is not built");
  write_atomically(root / "rife-ncnn-vulkan", program, 0755);
  write_atomically(root / "rife-v4.6" / "flownet.param", "7767517\nflownet stand-in parameters\n", 0644);
  std::string weights;
  // 37 is odd, so 256 steps pass through each byte value once and the pattern repeats 16 times; i
  // = 7 gives 259 & 0xFF = 3.
  for (int i = 0; i < 4096; ++i) weights += static_cast<char>((i * 37) & 0xFF);
  write_atomically(root / "rife-v4.6" / "flownet.bin", weights, 0644);
}

namespace {

std::string manifest_of(const fs::path& root, const std::vector<std::string>& names) {
  json::Json files = json::Json::array();
  for (const std::string& rel : names) {
    files.push_back({{"path", rel},
                     {"size", static_cast<std::int64_t>(fs::file_size(root / rel))},
                     {"sha256", runtime::sha256_file(root / rel)}});
  }
  json::Json doc = {{"platform", interpolation::rife_platform_key(interpolation::machine_name())}, {"files", files}};
  return json::dumps(doc);
}

}  // namespace

std::string rife_manifest_for(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), root).generic_string());
  }
  // Directory iteration has no fixed order; sorting makes equal trees give equal text.
  std::sort(names.begin(), names.end());
  return manifest_of(root, names);
}

void write_rife_manifest(const fs::path& root, const std::vector<fs::path>& folders) {
  // Made once before the loop, so a folder inside root does not list the manifest being written.
  const std::string text = rife_manifest_for(root);
  for (const fs::path& folder : folders) write_atomically(folder / interpolation::RIFE_MANIFEST_NAME, text, 0644);
}

std::vector<std::string> workspace_jobs(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& n : names_in(root)) {
    if (n.rfind("job-", 0) == 0) out.push_back(n);
  }
  return out;
}

std::vector<std::string> rife_frame_jobs(const fs::path& parent) {
  return workspace_jobs(parent / "qvn-render-workspaces");
}

std::vector<std::string> rife_standin_calls(const fs::path& control) {
  std::vector<std::string> out;
  for (const auto& line : output_lines(read_file(control / "calls"))) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void trust_rife_standin(const fs::path& root) {
  install_rife_standin(root);
  // Only the installed files, whatever else a test left in root: every
  // test process writes the very same shared manifest.
  const std::string text = manifest_of(root, {"rife-ncnn-vulkan", "rife-v4.6/flownet.bin", "rife-v4.6/flownet.param"});
  for (const fs::path& folder : {paths::executable_dir(), fs::path(QVN_BINARY_DIR) / "bin", fs::path(QVN_BINARY_DIR) / "tools"}) {
    write_atomically(folder / interpolation::RIFE_MANIFEST_NAME, text, 0644);
  }
}

}  // namespace qvn::testing
