// A temporary file of one synthesis step (the MP3 before conversion),
// removed when the step ends whichever way it ends, and by the fatal-signal
// handler if the run is stopped while it exists.
#pragma once

#include <string>
#include <utility>

#include "base/fatal_signal.h"

namespace qvn::tts {

class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // Called just before the file is created: from now on it is ours to remove.
  void arm();

 private:
  std::string path_;
  fatal::Removal removal_;
};

}  // namespace qvn::tts
