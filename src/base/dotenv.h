// .env loading with python-dotenv's defaults: variables already set win.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace qvn::dotenv {

// Parses .env text: export prefixes, quotes, comments, ${VAR} expansion
// (from earlier entries, then the environment).
std::map<std::string, std::string> parse(std::string_view text);
// Loads the file into the environment without replacing set variables.
// A missing file is not an error; returns whether it was read.
bool load(const std::filesystem::path& file, bool override_existing = false);

}  // namespace qvn::dotenv
