// Whole-file reading with Python's error texts.
#pragma once

#include <string>

namespace qvn::files {

// Every byte of the file. A file that cannot be read throws
// std::runtime_error: "[Errno N] <reason>: '<path>'".
std::string read_all(const std::string& path);

// The file as strict UTF-8 text with "\r\n" and lone "\r" read as "\n"; a
// leading byte-order mark is kept. Throws std::runtime_error as read_all,
// or "'utf-8' codec can't decode byte 0x.. in position N: <reason>".
std::string read_text(const std::string& path);

}  // namespace qvn::files
