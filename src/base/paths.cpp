/*
 * Works on paths as plain text and asks the system only where the answer depends on it, as for
 * links, the working directory or folders to create. Small helpers carry the larger ones: abspath
 * joins and then normalises, and realpath resolves links through join_real and hands the result to
 * abspath. The two folder makers differ in their errors: makedirs throws OsError,
 * create_directories a plain std::system_error.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace qvn::paths {

// Components are kept as a stack that ".." pops. "a/../.." pushes a, pops it, then keeps the
// second "..", since a relative path can climb above its start; in "/../a" the ".." is dropped,
// since nothing lies above the root.
std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  std::size_t initial = 0;
  while (initial < p.size() && p[initial] == '/') ++initial;
  // POSIX keeps exactly two leading slashes; one or three or more become one.
  std::string prefix = initial == 0 ? "" : (initial == 2 ? "//" : "/");
  std::vector<std::string_view> comps;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view comp = p.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp != ".." || (prefix.empty() && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out = prefix;
  for (std::size_t k = 0; k < comps.size(); ++k) {
    if (k) out += '/';
    out += comps[k];
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return normpath(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) throw std::system_error(errno, std::generic_category(), "getcwd");
  return normpath(join(buf, p));
}

// The last dot counts only if it follows the last slash and the name has something other than dots
// before it: "..x.y" splits into "..x" and ".y", "..mp4" not at all.
std::pair<std::string, std::string> splitext(std::string_view p) {
  auto sep = p.rfind('/');
  auto dot = p.rfind('.');
  std::size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
  if (dot != std::string_view::npos && dot >= name_start) {
    for (std::size_t k = name_start; k < dot; ++k) {
      if (p[k] != '.') return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
    }
  }
  return {std::string(p), std::string()};
}

std::string lower_extension(std::string_view p) { return text::lower(splitext(basename(p)).second); }

std::string basename(std::string_view p) {
  auto sep = p.rfind('/');
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

// Trailing slashes are cut from the head unless it is nothing but slashes: "a//b" gives "a", while
// "/b" keeps "/" and so stays absolute.
std::string dirname(std::string_view p) {
  auto sep = p.rfind('/');
  if (sep == std::string_view::npos) return "";
  std::string head(p.substr(0, sep + 1));
  if (head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

// An absolute b replaces a. An empty b leaves a with a slash at its end, which abspath relies on
// normpath to drop.
std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  if (a.empty() || a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

std::string pure_path(std::string_view p) {
  std::string root;
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/' && (p.size() == 2 || p[2] != '/')) {
    root = "//";
  } else if (!p.empty() && p[0] == '/') {
    root = "/";
  }
  std::string out = root;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (out.size() > root.size()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? "." : out;
}

namespace {

// Joins the link-resolved form of rest onto path; false when a link loops.
bool join_real(std::string& path, std::string_view rest, std::map<std::string, std::optional<std::string>>& seen) {
  // path is the part resolved so far. An absolute rest, which may be the target of a link,
  // discards it and starts again from the root.
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        // The ".." acts on the resolved path, so after a link it leaves the link's target, not the
        // folder that holds the link. A relative path may already end in ".."; then one more is
        // added, and ".." becomes "../..".
        std::string last = basename(path);
        path = dirname(path);
        if (last == "..") path = join(join(path, ".."), "..");
      }
      continue;
    }
    std::string next = join(path, name);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(next);
      continue;
    }
    // An entry without a value means this link is still being resolved further up the calls: a
    // loop. The path then stays at this link with the rest appended. A finished entry is reused.
    if (auto it = seen.find(next); it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      path = join(next, rest);
      return false;
    }
    // Marked before the recursive call, which is how a link that leads back here is noticed. path
    // still names the folder holding the link, so a relative target is resolved from there.
    seen[next] = std::nullopt;
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      path = std::move(next);
      continue;
    }
    if (!join_real(path, target.string(), seen)) {
      path = join(path, rest);
      return false;
    }
    seen[next] = path;
  }
  return true;
}

}  // namespace

std::string realpath(std::string_view p) {
  std::string path;
  std::map<std::string, std::optional<std::string>> seen;
  // The result is not needed: after a loop, path already holds the unresolved remainder.
  join_real(path, p, seen);
  return abspath(path);
}

std::string media_arg(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.starts_with("./") || p.starts_with("../")) return std::string(p);
  return "./" + std::string(p);
}

void create_directories(const fs::path& p, unsigned mode) {
  std::string text = p.string();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = text.find('/', pos + 1);
    if (next == std::string::npos) next = text.size();
    std::string prefix = text.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix.back() == '/') continue;
    // mkdir is tried first and only its failure examined, so a folder that another process makes
    // in the meantime does no harm. stat follows links, so a link to a folder will do as well.
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw std::system_error(err == EEXIST ? ENOTDIR : err, std::generic_category(),
                            "cannot create the folder " + prefix);
  }
}

void makedirs(const std::string& p, unsigned mode) {
  std::string head = dirname(p);
  std::string tail = basename(p);
  // For "a/b/" the first split gives "a/b" and an empty name; splitting again finds the real
  // parent, "a".
  if (tail.empty()) {
    tail = basename(head);
    head = dirname(head);
  }
  struct stat st;
  if (!head.empty() && !tail.empty() && ::stat(head.c_str(), &st) != 0) {
    try {
      makedirs(head, mode);
    } catch (const OsError& e) {
      if (e.code().value() != EEXIST) throw;  // made meanwhile by someone else
    }
    if (tail == ".") return;
  }
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0) return;
  // Saved before stat can change errno. A failed mkdir is no error when the folder is there.
  const int err = errno;
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw OsError(err, p);
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot locate the running executable");
  return exe.parent_path();
}

namespace {

// Python's repr of a text, for messages.
std::string quoted(std::string_view s) {
  // Single quotes unless the text has an apostrophe and no double quote: a'b becomes "a'b", while
  // a text with both stays in single quotes with its apostrophe escaped.
  const char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

}  // namespace

// The base class carries the number for code(). The text is built once here, so what() has nothing
// to allocate and its pointer stays valid as long as the object is unchanged.
OsError::OsError(int error_number, std::string_view path, std::string_view path2)
    : std::system_error(error_number, std::generic_category()) {
  // The file name is shown even when empty, as Python shows ''.
  text_ = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": " + quoted(path);
  if (!path2.empty()) text_ += " -> " + quoted(path2);
}

}  // namespace qvn::paths
