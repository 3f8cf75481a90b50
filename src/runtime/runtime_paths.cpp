#include "runtime/runtime_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/text.h"

namespace qvn::runtime {

namespace {

std::string env_stripped(const char* name) {
  const char* v = std::getenv(name);
  return v ? text::strip(v) : std::string();
}

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

std::filesystem::path runtime_root() {
  std::string v = env_stripped("QVN_RUNTIME_DIR");
  if (!v.empty()) return v;
  return home_dir() / "Library" / "Application Support" / "Quorvio";
}

std::filesystem::path runtime_directory(std::string_view kind) {
  const char* var = nullptr;
  if (kind == "logs") var = "QVN_LOG_DIR";
  else if (kind == ".cache") var = "QVN_CACHE_DIR";
  else if (kind == "output") var = "QVN_OUTPUT_DIR";
  else throw std::out_of_range("unknown runtime folder kind: '" + std::string(kind) + "'");
  std::string v = env_stripped(var);
  if (!v.empty()) return v;
  return runtime_root() / std::string(kind);
}

bool is_packaged(bool compiled) {
  // The packaged build is marked at compile time.
  return compiled || QVN_PACKAGED != 0;
}

}  // namespace qvn::runtime
