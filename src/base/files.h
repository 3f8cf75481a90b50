// Whole-file reading with Python's error texts, and uniquely named files.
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

// Whether the file opens for reading and is no folder (what Python's
// open(path, "rb") accepts).
bool openable_for_reading(const std::string& path);

// A new file dir/<prefix><random><suffix>, created exclusively with mode
// 0600 (Python's tempfile.mkstemp). Returns its path and open descriptor
// (close-on-exec), which the caller closes. Throws paths::OsError.
struct CreatedFile {
  std::string path;
  int fd = -1;
};
CreatedFile create_unique_file(const std::string& dir, const std::string& prefix, const std::string& suffix);

// The same, closed at once: only the unique name is wanted.
std::string make_unique_file(const std::string& dir, const std::string& prefix, const std::string& suffix);

// The system temporary folder as Python's tempfile.gettempdir() picks it:
// the first of TMPDIR, TEMP and TMP (those set and not empty), /tmp,
// /var/tmp, /usr/tmp and the working folder in which a file can be made,
// as an absolute path. A setting that names a missing or unwritable folder
// falls through to the next. Throws std::runtime_error when none will do.
std::string system_temp_dir();

}  // namespace qvn::files
