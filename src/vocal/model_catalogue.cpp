/*
 * Builds a one-entry model catalogue from compile-time settings and works out the folder where
 * models are stored. deployment_catalogue() passes the macro values through make_catalogue() on
 * first use and returns that same object afterwards. default_model_dir() likewise keeps the first
 * answer of model_dir_from_environment(), so a later change of the environment does not move it.
 */
#include "vocal/model_catalogue.h"

#include <utility>

#include "base/paths.h"
#include "runtime/runtime_paths.h"

// The deployment settings arrive as compile definitions of this file only.
#ifndef QVN_VOCAL_MODEL_NAME
#define QVN_VOCAL_MODEL_NAME "vocal_model.onnx"
#endif
#ifndef QVN_VOCAL_MODEL_URL
#define QVN_VOCAL_MODEL_URL ""
#endif
#ifndef QVN_VOCAL_MODEL_SIZE
#define QVN_VOCAL_MODEL_SIZE ""
#endif
#ifndef QVN_VOCAL_MODEL_SHA256
#define QVN_VOCAL_MODEL_SHA256 ""
#endif
#ifndef QVN_VOCAL_MODEL_HOSTS
#define QVN_VOCAL_MODEL_HOSTS ""
#endif

namespace qvn::vocal {

namespace {

std::optional<std::string> present(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

// The map is keyed by std::string, hence the temporary. The pointer refers into params and lives
// no longer than the catalogue; an unknown name gives nullptr.
const ModelParams* ModelCatalogue::find(std::string_view model_name) const {
  auto it = params.find(std::string(model_name));
  return it == params.end() ? nullptr : &it->second;
}

ModelCatalogue make_catalogue(std::string model_name, std::string_view url, std::string_view size,
                              std::string_view sha256, std::string_view hosts) {
  ModelCatalogue catalogue;
  ModelParams entry;
  entry.download_url = present(url);
  entry.download_size = present(size);
  entry.download_sha256 = present(sha256);
  // Copied before the next line moves model_name away.
  catalogue.default_model = model_name;
  catalogue.params.emplace(std::move(model_name), std::move(entry));
  while (!hosts.empty()) {
    std::size_t comma = hosts.find(',');
    std::string_view host = hosts.substr(0, comma);
    // Empty items are skipped, so "a,,b" yields a and b. Names are stored as written, without
    // trimming.
    if (!host.empty()) catalogue.trusted_hosts.emplace(host);
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
  }
  return catalogue;
}

const ModelCatalogue& deployment_catalogue() {
  static const ModelCatalogue catalogue = make_catalogue(
      QVN_VOCAL_MODEL_NAME, QVN_VOCAL_MODEL_URL, QVN_VOCAL_MODEL_SIZE, QVN_VOCAL_MODEL_SHA256, QVN_VOCAL_MODEL_HOSTS);
  return catalogue;
}

std::filesystem::path model_dir_from_environment() {
  std::string dir = runtime::env_stripped("QVN_MODEL_DIR");
  if (dir.empty()) dir = (runtime::runtime_directory(".cache") / "models").string();
  return paths::abspath(dir);
}

const std::filesystem::path& default_model_dir() {
  static const std::filesystem::path dir = model_dir_from_environment();
  return dir;
}

}  // namespace qvn::vocal
