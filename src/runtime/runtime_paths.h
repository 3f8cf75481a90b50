// Per-user runtime folders and the build kind. Pure: nothing is created or
// cached, and the environment is read anew at every call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qvn::runtime {

// The variable's value without surrounding white space ("" when unset),
// every other byte kept as it is.
std::string env_stripped(const char* name);

std::filesystem::path runtime_root();
// kind is "logs", ".cache" or "output"; any other text throws
// std::out_of_range naming it.
std::filesystem::path runtime_directory(std::string_view kind);
// True in the packaged production build (or when compiled is true).
bool is_packaged(bool compiled = false);

}  // namespace qvn::runtime
