// Private scratch folders for render jobs that a later run can clean up
// after a crash: each job folder holds an exclusively locked ".lease" while
// its owner lives, and every new workspace first removes the job folders
// whose lease nobody holds any more.
#pragma once

#include <filesystem>
#include <string>

namespace qvn::timeline {

class RenderWorkspace {
 public:
  // Creates the job folder under parent/"qvn-render-workspaces", or under
  // the runtime cache folder's "render-workspaces" when parent is empty.
  // Errors (std::system_error and its kin) propagate; nothing is left behind
  // in the root but the registry file.
  explicit RenderWorkspace(const std::filesystem::path& parent = {});
  // Closes the workspace; if the registry lock cannot be taken the lease is
  // still released so the next workspace sweeps the folder.
  ~RenderWorkspace();

  RenderWorkspace(const RenderWorkspace&) = delete;
  RenderWorkspace& operator=(const RenderWorkspace&) = delete;
  RenderWorkspace(RenderWorkspace&& other) noexcept;
  RenderWorkspace& operator=(RenderWorkspace&& other) noexcept;

  // The shared root and the job folder, both absolute.
  const std::filesystem::path& root() const { return root_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return lease_fd_ >= 0; }

  // Releases the lease and removes the job folder (removal errors are
  // ignored). Throws std::system_error when the registry lock cannot be
  // taken; the workspace then stays open and close may be called again.
  // Does nothing once closed.
  void close();

 private:
  void release_in_destructor() noexcept;

  std::filesystem::path root_;
  std::string path_;
  int lease_fd_ = -1;
};

}  // namespace qvn::timeline
