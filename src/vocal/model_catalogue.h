// The catalogue of the one vocal model this backend knows (its signal
// parameters and its download pin) and the folder of the model store.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qvn::vocal {

struct ModelParams {
  int n_fft = 6144;       // STFT size in samples
  int dim_f = 3072;       // frequency bins the model reads and writes
  int dim_t = 256;        // STFT frames of one model input
  int hop_length = 1024;  // STFT hop in samples
  double compensate = 1.035;  // gain compensation of the model's estimate
  // The pin: the model is trusted only with exactly this size and digest.
  // An absent field means the model cannot be downloaded.
  std::optional<std::string> download_url;
  std::optional<std::string> download_size;    // decimal text
  std::optional<std::string> download_sha256;  // 64 hex digits, any case
};

struct ModelCatalogue {
  std::string default_model;                    // the one key of params
  std::map<std::string, ModelParams> params;    // model file name -> entry
  std::set<std::string> trusted_hosts;          // lower-case host names

  const ModelParams* find(std::string_view model_name) const;
};

// One entry under model_name with the fixed signal values; empty pin fields
// stay absent. hosts is a comma-separated list.
ModelCatalogue make_catalogue(std::string model_name, std::string_view url, std::string_view size,
                              std::string_view sha256, std::string_view hosts);

// The catalogue of this build's deployment settings (QVN_VOCAL_MODEL_*).
const ModelCatalogue& deployment_catalogue();

// QVN_MODEL_DIR without surrounding white space when not empty, else
// "models" in the runtime ".cache" folder; absolute against the working
// folder. Read anew at every call; nothing is created.
std::filesystem::path model_dir_from_environment();
// The store folder of this process: model_dir_from_environment() at its
// first call.
const std::filesystem::path& default_model_dir();

}  // namespace qvn::vocal
