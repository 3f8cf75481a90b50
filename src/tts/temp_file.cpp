/*
 * Removes an armed file on destruction, ignoring errors; before arm the path is left untouched.
 */
#include "tts/temp_file.h"

#include <filesystem>

namespace qvn::tts {

TempFile::~TempFile() {
  if (!removal_.active()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void TempFile::arm() {
  if (!removal_.active()) removal_ = fatal::Removal(path_, fatal::Kind::File);
}

}  // namespace qvn::tts
