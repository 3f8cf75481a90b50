// A temporary file of one synthesis step, removed when the step ends
// whichever way it ends.
#pragma once

#include <string>
#include <utility>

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
  // The file became something else (moved into place): nothing to remove.
  void release();

 private:
  std::string path_;
  bool armed_ = false;
};

}  // namespace qvn::tts
