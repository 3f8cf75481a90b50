/*
 * Prepares outputs under temporary names so that a destination is replaced by a single rename.
 * PendingOutput follows symbolic links to the real target, creates an empty temporary beside it,
 * and on commit sets its permissions and renames it into place; without a commit the temporary is
 * deleted. ScratchFolder gives a working folder the same naming and cleanup. Temporary names carry
 * the creator's pid, so later runs can recognise and sweep what dead processes left, and a
 * fatal::Removal covers each path from before its creation until it is renamed or deleted.
 */
#include "base/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/paths.h"

namespace qvn::outfile {

namespace {

constexpr std::size_t kNameMax = 255;
// ".qvn-" + up to 10 pid digits + "-" + 8 hex digits + "-".
constexpr std::size_t kPrefixMax = 25;
// A chain of 40 links still resolves, because the last pass looks at what the fortieth points to.
// A longer chain, or a cycle, ends in ELOOP.
constexpr int kMaxLinks = 40;

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The file that writing to p replaces: p itself, or what its chain of
// symbolic links ends at (which need not exist yet).
fs::path resolve_links(const fs::path& p) {
  fs::path current = p;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    // A failed lstat also ends the walk, since a destination that does not exist yet is valid.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // readlink cuts off silently and adds no terminator. The spare byte makes a result shorter
    // than the buffer proof that the whole link was read.
    std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlink(current.c_str(), link.data(), link.size());
      if (n < 0) fail(errno, fmt::format("cannot read the link '{}'", p.string()));
      if (static_cast<std::size_t>(n) < link.size()) break;
      link.resize(link.size() * 2);  // grew since lstat
    }
    link.resize(static_cast<std::size_t>(n));
    fs::path next(link);
    // A relative link counts from the folder that holds it: /out/latest pointing to v2/data gives
    // /out/v2/data.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  fail(ELOOP, fmt::format("cannot write '{}'", p.string()));
}

// 32-bit FNV-1a, wrapping modulo 2^32. The result depends on the name alone, so a later run
// computes the same tag and finds the leftovers of an earlier one.
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// The part of a temporary's name after its prefix: the file's own name, or
// for a name too long to carry, a hash of it and its extension.
std::string temp_tag(const std::string& name) {
  // Names of up to 230 bytes fit beside the 25-byte prefix and are kept unchanged.
  if (name.size() + kPrefixMax <= kNameMax) return name;
  std::string hash = fmt::format("{:08x}", fnv1a(name));
  std::string ext = paths::splitext(name).second;
  if (ext.size() + hash.size() + kPrefixMax <= kNameMax) return hash + ext;
  return hash;
}

// The pid in ".qvn-<pid>-<8 hex>-<tag>", or nothing when name is not a
// temporary for tag (with no tag given: for any non-empty tag).
std::optional<pid_t> temp_owner(std::string_view name, std::optional<std::string_view> tag) {
  constexpr std::string_view kStart = ".qvn-";
  if (!name.starts_with(kStart)) return std::nullopt;
  name.remove_prefix(kStart.size());
  std::size_t digits = 0;
  long long pid = 0;
  // Ten digits cannot overflow a long long, so the range check can wait until after the loop. An
  // eleventh digit stands where the dash must be and gets the name refused.
  while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9') {
    pid = pid * 10 + (name[digits] - '0');
    ++digits;
  }
  // Exactly as written: no leading zero, no pid beyond what a pid can be.
  if (digits == 0 || name[0] == '0' || pid > INT32_MAX || name.size() < digits + 10 || name[digits] != '-') {
    return std::nullopt;
  }
  // The length check above makes these reads valid. In "42-0a1b2c3d-x", digits is 2, the hex runs
  // from index 3 to 10, the dash is at 11 and the tag starts at 12.
  for (std::size_t i = digits + 1; i < digits + 9; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (name[digits + 9] != '-') return std::nullopt;
  const std::string_view rest = name.substr(digits + 10);
  if (tag ? rest != *tag : rest.empty()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

enum class Sweep { Files, Folders, Both };

// Removes what runs that no longer live left in dir for tag (any tag when
// none is given): regular files (outputs), folders (scratch folders) or both.
void sweep_stale(const std::string& dir, std::optional<std::string_view> tag, Sweep kinds) {
  const std::string where = dir.empty() ? "." : dir;
  DIR* d = ::opendir(where.c_str());
  if (d == nullptr) return;  // creating the temporary reports the problem
  // Names are gathered first and removed after closedir, so the folder does not change while it is
  // being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    auto owner = temp_owner(e->d_name, tag);
    // This process counts as alive, so its own temporaries stay. A pid since reused by another
    // process also keeps its leftover.
    if (owner && !pid_alive(*owner)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    std::string path = paths::join(where, name);
    struct stat st;
    // lstat does not follow links, so a symbolic link with a matching name is neither a regular
    // file nor a folder here and is left alone.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (kinds != Sweep::Folders && S_ISREG(st.st_mode)) {
      ::unlink(path.c_str());
    } else if (kinds != Sweep::Files && S_ISDIR(st.st_mode)) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
}

// Creates ".qvn-<pid>-<8 hex>-<tag>" in dir with create(path) (false with
// errno set on failure), registered for removal before it exists.
fs::path create_unique(const std::string& dir, const std::string& tag, fatal::Kind kind, fatal::Removal& removal,
                       const std::function<bool(const std::string&)>& create, const std::string& what) {
  std::random_device rd;
  const int pid = static_cast<int>(::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format(".qvn-{}-{:08x}-{}", pid, static_cast<std::uint32_t>(rd()), tag);
    std::string path = dir.empty() ? name : paths::join(dir, name);
    removal = fatal::Removal(path, kind);
    if (create(path)) return path;
    // Saved at once, because release() may change errno. Only a name collision leads to another
    // attempt with a new random number.
    int err = errno;
    removal.release();
    if (err != EEXIST) fail(err, what);
  }
  fail(EEXIST, what);
}

}  // namespace

void sweep_dead_runs(const fs::path& dir) { sweep_stale(dir.string(), std::nullopt, Sweep::Both); }

// Follows symbolic links and compares device and inode, so two hard links to one file match. False
// if either path cannot be examined.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

mode_t current_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    std::optional<mode_t> found;
    while (std::fgets(line, sizeof line, f)) {
      unsigned value;
      // The value is octal, and the space in the format also matches a tab: "Umask: 0022" gives
      // 022.
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        found = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(f);
    if (found) return *found;
  }
  // Without /proc: set and restore, under a lock against other readers.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  // The mask can be read only by setting it. Between the two calls it is 077, so a file another
  // thread creates then comes out more private, not more open.
  mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

bool pid_alive(pid_t pid) {
  // For kill, zero and negative numbers address process groups, not a single process.
  if (pid <= 0) return false;
  // Signal 0 checks for existence without sending anything; EPERM means the process exists but may
  // not be signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

PendingOutput::PendingOutput(const fs::path& destination) : destination_(destination) {
  // Links are resolved first so that the rename replaces the file they lead to, not the link, and
  // so that the temporary sits in that file's own folder.
  target_ = resolve_links(destination);
  const std::string target = target_.string();
  const std::string name = paths::basename(target);
  const std::string what = fmt::format("cannot write beside '{}'", destination.string());
  if (name.empty()) fail(EISDIR, what);
  const std::string dir = paths::dirname(target);
  const std::string tag = temp_tag(name);
  sweep_stale(dir, tag, Sweep::Files);
  temp_ = create_unique(dir, tag, fatal::Kind::File, removal_, [](const std::string& path) {
    // O_EXCL turns an existing name into EEXIST, which create_unique retries. The file stays
    // private to its owner until commit sets the final mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }, what);
}

PendingOutput::~PendingOutput() { discard(); }

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : destination_(std::move(other.destination_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      removal_(std::move(other.removal_)),
      committed_(other.committed_) {
  // A moved-from path need not be empty; if it kept its value, the other object's destructor would
  // delete the file this one now owns.
  other.temp_.clear();
}

PendingOutput& PendingOutput::operator=(PendingOutput&& other) noexcept {
  if (this != &other) {
    // The temporary held so far must go before its path is overwritten, or nothing here would
    // delete it.
    discard();
    destination_ = std::move(other.destination_);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    removal_ = std::move(other.removal_);
    committed_ = other.committed_;
    other.temp_.clear();
  }
  return *this;
}

void PendingOutput::commit() {
  commit([this](const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, fmt::format("cannot replace '{}'", destination_.string()));
  });
}

// A repeated call after success does nothing. The rename function must throw on failure, because a
// normal return counts as success; after a throw the temporary is still owned and the destructor
// deletes it.
void PendingOutput::commit(const RenameFn& rename) {
  if (committed_) return;
  if (temp_.empty()) throw std::logic_error("the temporary output was discarded");
  struct stat st;
  // An existing target passes on its permission bits; a new one gets 0666 less the umask, so 0644
  // under 022. This is applied before the rename so that the target does not appear with the
  // temporary's 0600.
  mode_t mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 0777) : (0666 & ~current_umask());
  if (::chmod(temp_.c_str(), mode) != 0) {
    fail(errno, fmt::format("cannot set the permissions of '{}'", destination_.string()));
  }
  rename(temp_, target_);
  committed_ = true;
  removal_.release();
  sweep_dead_runs(target_.parent_path());
}

void PendingOutput::discard() noexcept {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  // Released after the unlink, so the path stays registered until the file has been dealt with.
  removal_.release();
}

ScratchFolder::ScratchFolder(const fs::path& parent, const std::string& label) {
  const std::string dir = parent.string();
  const std::string what = fmt::format("cannot create a scratch folder in '{}'", dir);
  // The label becomes the end of a single folder name, so a slash in it would point into another
  // folder.
  if (label.empty() || label.find('/') != std::string::npos) fail(EINVAL, what);
  sweep_stale(dir, label, Sweep::Folders);
  path_ = create_unique(dir, label, fatal::Kind::Folder, removal_,
                        [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }, what);
}

ScratchFolder::~ScratchFolder() { remove(); }

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::move(other.path_)), removal_(std::move(other.removal_)) {
  other.path_.clear();
}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    removal_ = std::move(other.removal_);
    other.path_.clear();
  }
  return *this;
}

// Can be called repeatedly, since the cleared path makes later calls skip the deletion. Errors are
// dropped because this also runs from the destructor.
void ScratchFolder::remove() noexcept {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }
  removal_.release();
}

}  // namespace qvn::outfile
