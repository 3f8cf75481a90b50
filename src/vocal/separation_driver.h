// The pieces of the separation driver its tests and its neighbours reach:
// the stems cache key and the seam for the providers ONNX Runtime offers.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvn::vocal {

// The stems cache key of a file: 32 lower-case hex digits, the MD5 of the
// file's size in decimal followed by its first 1,048,576 bytes. Throws
// paths::OsError when the file cannot be examined or read.
std::string _get_cache_key(const std::string& path);

// The names the stems and the converted copy take in the cache folder.
std::string vocal_stem_name(const std::string& key);
std::string instrumental_stem_name(const std::string& key);
std::string converted_copy_name(const std::string& key);

// The available-providers list new sessions of this process are planned
// with when the GPU is asked for (a machine without Core ML stands in for
// one with it); an empty function asks ONNX Runtime.
using ProviderProbe = std::function<std::vector<std::string>()>;
void set_provider_probe(ProviderProbe probe);

}  // namespace qvn::vocal
