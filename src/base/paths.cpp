#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qvn::paths {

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

std::string basename(std::string_view p) {
  auto sep = p.rfind('/');
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

std::string dirname(std::string_view p) {
  auto sep = p.rfind('/');
  if (sep == std::string_view::npos) return "";
  std::string head(p.substr(0, sep + 1));
  if (head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  if (a.empty() || a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

namespace {

// Python's repr of a text, for messages.
std::string quoted(std::string_view s) {
  const char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

// One step of the resolution: path (already resolved) joined with rest.
// Returns false when a symbolic-link loop stopped it (the rest then stays
// unresolved), as Python does.
bool join_real(std::string& path, std::string_view rest, std::map<std::string, std::optional<std::string>>& seen) {
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        const std::string last = basename(path);
        path = dirname(path);
        if (last == "..") path = join(join(path, ".."), "..");
      }
      continue;
    }
    std::string next = join(path, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = next;
      continue;
    }
    auto it = seen.find(next);
    if (it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      path = rest.empty() ? next : join(next, rest);
      return false;
    }
    seen[next] = std::nullopt;
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
    if (n < 0) {
      path = next;
      continue;
    }
    if (!join_real(path, std::string_view(target.data(), static_cast<std::size_t>(n)), seen)) {
      path = rest.empty() ? path : join(path, rest);
      return false;
    }
    seen[next] = path;
  }
  return true;
}

}  // namespace

std::string realpath(std::string_view p) {
  std::map<std::string, std::optional<std::string>> seen;
  std::string path;
  // Not normalised first: ".." after a link climbs from the link's target.
  std::string absolute = !p.empty() && p.front() == '/' ? std::string(p) : join(abspath("."), p);
  join_real(path, absolute, seen);
  return abspath(path);
}

OsError::OsError(int error_number, std::string_view path, std::string_view path2)
    : std::system_error(error_number, std::generic_category()) {
  text_ = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
  if (!path.empty()) {
    text_ += ": " + quoted(path);
    if (!path2.empty()) text_ += " -> " + quoted(path2);
  }
}

std::string media_arg(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.starts_with("./") || p.starts_with("../")) return std::string(p);
  return "./" + std::string(p);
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

}  // namespace qvn::paths
