// Whole-file reading with Python's error texts.
#pragma once

#include <string>

namespace qvn::files {

// Every byte of the file. A file that cannot be read throws
// std::runtime_error: "[Errno N] <reason>: '<path>'".
std::string read_all(const std::string& path);

}  // namespace qvn::files
