// Output files written under a temporary name beside the destination and
// renamed into place, so a reader never sees half a file and a failed run
// leaves the old file as it was. Every output of the backend is written
// this way.
//
//   outfile::PendingOutput out(destination);
//   run FFmpeg (or write) into paths::media_arg(out.temp_path().string());
//   out.commit();   // without it, the temporary goes away with `out`
//
// The temporary ".qvn-<pid>-<8 hex>-<name>" lies beside the file that is
// replaced: a destination that is a symbolic link (a chain of them) is
// resolved, and the file it points to is replaced, the link stays. It keeps
// the destination's name, so FFmpeg picks the same container from it; a
// name too long for that keeps only its extension, after a hash of the
// name. Temporaries that a killed run left for the same file are removed
// when their pid no longer lives; those of live processes are kept. A
// commit then sweeps every temporary and scratch folder that dead runs left
// beside the file, whatever its kind. A fatal signal removes the
// temporaries of this run (base/fatal_signal.h).
//
// A hard link to the destination cannot survive: the rename gives the name
// a new file and the other names keep the old content.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/fatal_signal.h"

namespace qvn::outfile {

namespace fs = std::filesystem;

// Moves from onto to in one step; throws on failure (the temporary then
// stays and is removed with the PendingOutput).
using RenameFn = std::function<void(const fs::path& from, const fs::path& to)>;

class PendingOutput {
 public:
  // Resolves the destination, removes stale temporaries of dead runs and
  // creates the temporary exclusively (empty, mode 0600 until commit).
  // Throws std::system_error naming the destination when it cannot (the
  // folder is missing, a link loops, no write access).
  explicit PendingOutput(const fs::path& destination);
  ~PendingOutput();  // removes the temporary unless committed
  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&& other) noexcept;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const fs::path& destination() const { return destination_; }  // as given
  const fs::path& target() const { return target_; }  // the file replaced
  const fs::path& temp_path() const { return temp_; }  // write here

  // Gives the temporary the permission bits of the file it replaces (a new
  // file: 0666 less the umask) and renames it over the target.
  void commit();
  // The same with the caller's rename (a retry while the file is busy, a
  // test's injected failure).
  void commit(const RenameFn& rename);
  bool committed() const { return committed_; }
  // Removes the temporary now; a later commit() throws.
  void discard() noexcept;

 private:
  fs::path destination_;
  fs::path target_;
  fs::path temp_;
  fatal::Removal removal_;
  bool committed_ = false;
};

// A private folder for one run's intermediate files, ".qvn-<pid>-<8 hex>-
// <label>" in parent (created 0700), removed with everything in it when
// the object goes away or a fatal signal ends the run. Folders of the same
// label that killed runs left in parent are removed first.
class ScratchFolder {
 public:
  ScratchFolder(const fs::path& parent, const std::string& label);
  ~ScratchFolder();
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&& other) noexcept;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  void remove() noexcept;
  fs::path path_;
  fatal::Removal removal_;
};

// Removes every ".qvn-<pid>-<8 hex>-<tag>" file and folder in dir whose pid
// no longer lives, whatever its tag (what killed runs of any kind left).
// Runs that commit an output call it for the output's folder.
void sweep_dead_runs(const fs::path& dir);

// True when both paths exist and name the same file (device and inode: a
// relative form, a link or a hard link of the other). An output that is its
// own input must be refused before anything is written.
bool same_file(const fs::path& a, const fs::path& b);

// The process's file-creation mask, read without changing it.
mode_t current_umask();

// True when the process pid still exists (a zombie counts).
bool pid_alive(pid_t pid);

}  // namespace qvn::outfile
