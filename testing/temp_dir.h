// A private temporary folder for one test, removed with everything in it
// when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::testing {

class TempDir {
 public:
  // A new, empty folder with a unique name under the system temporary folder.
  explicit TempDir(std::string_view prefix = "qvn-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes content (bytes as given) to path()/name, making parent folders.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted (none when it does not exist).
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace qvn::testing
