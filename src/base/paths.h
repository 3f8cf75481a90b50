// Lexical path helpers with Python's os.path semantics, and plain text for
// paths (std::filesystem's operator<< quotes).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>

namespace qvn::paths {

namespace fs = std::filesystem;

std::string normpath(std::string_view p);
std::string abspath(std::string_view p);
// ("a/b", ".mp4") for "a/b.mp4"; a leading dot is no extension.
std::pair<std::string, std::string> splitext(std::string_view p);
std::string basename(std::string_view p);
// The lower-cased extension of the path's final component (a name's leading
// dots start none): ".wav" for "a/B.WAV", "" for ".wav" itself.
std::string lower_extension(std::string_view p);
std::string dirname(std::string_view p);
std::string join(std::string_view a, std::string_view b);
// Python's str(pathlib.Path(p)): repeated separators and "." components
// dropped, ".." kept; exactly two leading slashes stay two; "" gives ".".
std::string pure_path(std::string_view p);
// Python's os.path.realpath (not strict): the absolute path with every
// symbolic link resolved; parts that do not exist stay as written, and a
// link loop is left unresolved from the looping link on.
std::string realpath(std::string_view p);
inline std::string text(const fs::path& p) { return p.string(); }

// A media path as an FFmpeg/FFprobe argument: a relative path gains "./" so
// a name starting with "-" is never an option and "proto:x" never a protocol.
// Absolute and empty paths are unchanged. Every FFmpeg and FFprobe argument
// vector names its files through this.
std::string media_arg(std::string_view p);

// An operating-system error worded as Python's OSError:
// "[Errno 2] No such file or directory: 'a'" (also ": ''" for an empty
// path) or "...: 'a' -> 'b'".
class OsError : public std::system_error {
 public:
  OsError(int error_number, std::string_view path, std::string_view path2 = {});
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Creates p and its missing parents, each with mode (less the umask), like
// mkdir -p -m; folders that exist are left as they are. Throws
// std::system_error naming the folder that cannot be made.
void create_directories(const fs::path& p, unsigned mode);

// Python's os.makedirs(p, mode, exist_ok=True): creates p and its missing
// parents; a folder already there is fine. Throws OsError for the folder
// that could not be made ("[Errno 17] File exists: 'p'" when p is a file).
void makedirs(const std::string& p, unsigned mode);

// The user's home folder: HOME when set and non-empty, else the password
// database's entry, else "/".
fs::path home_dir();

// The folder holding the running executable (links resolved).
fs::path executable_dir();

}  // namespace qvn::paths
