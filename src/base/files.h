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

// Copies the file's bytes to `to` (created 0666 less the umask, or
// truncated). Throws paths::OsError with the error the system gave, worded
// "[Errno 28] No space left on device: 'from' -> 'to'", whether reading,
// writing or closing failed.
void copy_data(const std::string& from, const std::string& to);

}  // namespace qvn::files
