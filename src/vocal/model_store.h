// The model store: _ensure_model's checks in front of the verified download.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http.h"
#include "vocal/model_catalogue.h"

namespace qvn::vocal {

inline constexpr const char* UNTRUSTED_URL_MESSAGE = "模型下载地址不在可信范围内";

// Whether the model may be fetched from url: scheme https, a host (in lower
// case) from hosts, no port, no user information, no query or fragment, and
// a path under "/models/vocal/" without "." or ".." segments.
bool trusted_model_url(std::string_view url, const std::set<std::string>& hosts);

// How the download reaches the host: proxies from the environment, the
// system's certificate store, 30 s time-outs. Tests set ca_file and
// connect_to on a copy.
http::SessionOptions model_download_transport();

class ModelStore {
 public:
  ModelStore(ModelCatalogue catalogue, std::filesystem::path dir,
             http::SessionOptions transport = model_download_transport(), Clock& clock = system_clock());

  const ModelCatalogue& catalogue() const { return catalogue_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The path of a model file for model_name whose size and digest match the
  // pin, downloading it when the store holds no such file. Every failure
  // throws (messages as the download's, "未知模型 <name>，无法自动下载",
  // UNTRUSTED_URL_MESSAGE, or the system's error).
  std::filesystem::path ensure_model(const std::string& model_name);

 private:
  ModelCatalogue catalogue_;
  std::filesystem::path dir_;
  http::SessionOptions transport_;
  Clock& clock_;
};

// The store of this process: the build's deployment catalogue in
// default_model_dir(), unless one was installed.
ModelStore& model_store();
// Replaces the process's store (start-up and tests; nullptr restores the
// default). Not thread-safe: call before separations start.
void install_model_store(std::unique_ptr<ModelStore> store);

}  // namespace qvn::vocal
