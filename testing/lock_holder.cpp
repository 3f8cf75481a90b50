/*
 * Forks a child that takes a FileLock, reports over a pipe and then sleeps until it is killed, so
 * that the lock belongs to a different process than the test's.
 */
#include "testing/lock_holder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "runtime/file_transfer.h"

namespace qvn::testing {

LockHolderProcess::LockHolderProcess(const std::filesystem::path& lock_path) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    runtime::FileLock held(lock_path);
    // Sent only after the lock's constructor has returned, so the parent's read doubles as the
    // signal that the lock is held.
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // an endless wait.
  bool ok = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    // The destructor does not run when a constructor throws, so the child is reaped here.
    release();
    throw std::runtime_error("the lock holder did not start");
  }
}

LockHolderProcess::~LockHolderProcess() { release(); }

void LockHolderProcess::release() {
  // Also keeps kill() from being called with -1, which would signal every process the user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace qvn::testing
