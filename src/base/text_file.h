// Whole-file reads: the raw bytes, or the text a program written in a
// language with universal newlines would see.
#pragma once

#include <string>

namespace qvn::files {

// The file's bytes. Throws std::runtime_error "[Errno N] <reason>: '<path>'".
std::string read_bytes(const std::string& path);

// The file as strict UTF-8 text with "\r\n" and lone "\r" read as "\n"; a
// leading byte-order mark is kept. Throws std::runtime_error as read_bytes,
// or "'utf-8' codec can't decode byte 0x.. in position N: <reason>".
std::string read_text(const std::string& path);

}  // namespace qvn::files
