// Another process holding a FileLock, for tests of lock contention between
// processes. The child is killed (and so lets go) on release() or
// destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace qvn::testing {

class LockHolderProcess {
 public:
  // Returns once the child holds the lock.
  explicit LockHolderProcess(const std::filesystem::path& lock_path);
  ~LockHolderProcess();
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;

  void release();  // kills the child and waits for it

 private:
  pid_t pid_ = -1;
};

}  // namespace qvn::testing
