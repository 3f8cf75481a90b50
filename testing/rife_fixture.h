// A trusted interpolator for tests: the stand-in program (build/tools/
// rife_standin) installed with a small model folder into a root, and the
// manifest of that root written where the backend and the test programs
// read it. Every root installed here has the same bytes, so concurrent
// tests write the same manifest.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvn::testing {

// Installs the stand-in as root/rife-ncnn-vulkan and the model files under
// root/rife-v4.6 (written beside and renamed into place).
void install_rife_standin(const std::filesystem::path& root);

// The manifest text listing every file under root, for this machine.
std::string rife_manifest_for(const std::filesystem::path& root);

// Writes rife_manifest_for(root) as macos-rife-manifest.json into each
// folder (atomically).
void write_rife_manifest(const std::filesystem::path& root, const std::vector<std::filesystem::path>& folders);

// The job folders ("job-*") in a render workspace root.
std::vector<std::string> workspace_jobs(const std::filesystem::path& root);
// The frame job folders under parent's workspace root.
std::vector<std::string> rife_frame_jobs(const std::filesystem::path& parent);

// The stand-in's runs recorded in its control folder, one argument list each.
std::vector<std::string> rife_standin_calls(const std::filesystem::path& control);

// Installs into root and writes the manifest beside this test program, the
// built backend and the test tools.
void trust_rife_standin(const std::filesystem::path& root);

}  // namespace qvn::testing
