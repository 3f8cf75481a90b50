#include "runtime/runtime_paths.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/text.h"

namespace qvn::runtime {

namespace {

// Whether the bytes from pos to end are exactly one white-space character.
bool space_at(std::string_view s, std::size_t pos, std::size_t end) {
  text::CodePoint cp = text::decode_one(s.substr(0, end), pos);
  return cp.valid && pos + cp.size == end && text::is_space(cp.cp);
}

}  // namespace

// White space stripped, but every other byte kept: a folder name need not
// be UTF-8, and repairing it would name another folder.
std::string env_stripped(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  std::string_view s(v);
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    text::CodePoint cp = text::decode_one(s, begin);
    if (!cp.valid || !text::is_space(cp.cp)) break;
    begin += cp.size;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!space_at(s, start, end)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::filesystem::path runtime_root() {
  std::string v = env_stripped("QVN_RUNTIME_DIR");
  if (!v.empty()) return v;
  return paths::home_dir() / "Library" / "Application Support" / "Quorvio";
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
