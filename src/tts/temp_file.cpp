#include "tts/temp_file.h"

#include <filesystem>

namespace qvn::tts {

TempFile::~TempFile() {
  if (!armed_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void TempFile::arm() { armed_ = true; }

void TempFile::release() { armed_ = false; }

}  // namespace qvn::tts
