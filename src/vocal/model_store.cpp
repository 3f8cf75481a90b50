/*
 * Hands out a model file only once its size and SHA-256 agree with the catalogue's pin.
 * ensure_model reads the pin, tries the file already in the folder, and only when that does not
 * match checks the address and passes the work to download_model. The process-wide store sits
 * behind one static pointer, which install_model_store replaces and model_store reads; while it is
 * null, a fallback store built on first use answers instead.
 */
#include "vocal/model_store.h"

#include <system_error>
#include <utility>

#include "base/console.h"
#include "base/numbers.h"
#include "base/text.h"
#include "runtime/file_transfer.h"
#include "vocal/model_download.h"

namespace qvn::vocal {

namespace fs = std::filesystem;

namespace {

// Compares whole segments between slashes, so "a/../b" is caught while "a..b" is not. The last
// segment has no slash after it and ends the loop.
bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::unique_ptr<ModelStore>& installed_store() {
  static std::unique_ptr<ModelStore> store;
  return store;
}

}  // namespace

bool trusted_model_url(std::string_view url, const std::set<std::string>& hosts) {
  // Printable ASCII only: no white space or control bytes to be trimmed or
  // read differently by another parser.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || text::lower(url.substr(0, colon)) != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;  // query or fragment, even empty
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash the authority is the whole rest and the path stays empty, which fails the
  // prefix test at the end.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  if (authority.find(':') != std::string_view::npos) return false;  // a port, even 443 or empty
  // The host must equal a listed name in full; one that merely begins with a listed name is
  // refused.
  if (authority.empty() || !hosts.count(text::lower(authority))) return false;
  return path.starts_with("/models/vocal/") && !has_dot_segment(path);
}

http::SessionOptions model_download_transport() {
  http::SessionOptions options;
  options.proxy = http::ProxyMode::FromEnvironment;
  options.ca_from_environment = false;
  options.timeouts = http::Timeouts{30, 30};
  return options;
}

ModelStore::ModelStore(ModelCatalogue catalogue, fs::path dir, http::SessionOptions transport, Clock& clock)
    : catalogue_(std::move(catalogue)), dir_(std::move(dir)), transport_(std::move(transport)), clock_(clock) {}

fs::path ModelStore::ensure_model(const std::string& model_name) {
  const fs::path model_path = dir_ / model_name;
  const ModelParams* entry = catalogue_.find(model_name);
  if (!entry || !entry->download_url || !entry->download_size || !entry->download_sha256) {
    throw std::runtime_error("未知模型 " + model_name + "，无法自动下载");
  }
  // The pin holds the size as text. A negative value is refused before the cast, where -1 would
  // become a huge unsigned size.
  std::optional<std::int64_t> size = num::parse_int(*entry->download_size);
  if (!size || *size < 0) throw std::runtime_error("invalid pinned size of model " + model_name + ": " + *entry->download_size);
  const auto expected_size = static_cast<std::uint64_t>(*size);
  // The digests are compared as plain strings, so an upper-case pin has to be folded first.
  const std::string expected_hash = text::lower(*entry->download_sha256);

  // The cheap size test comes first, so a file is hashed only when its length already fits; one of
  // another length goes to the download without the mismatch message.
  if (fs::is_regular_file(model_path) && fs::file_size(model_path) == expected_size) {
    if (runtime::sha256_file(model_path) == expected_hash) return model_path;
    console::print_line_flushed("[VocalSep] 已有模型哈希不匹配，将从可信源重新获取: " + model_path.string());
  }
  fs::create_directories(dir_);
  if (!trusted_model_url(*entry->download_url, catalogue_.trusted_hosts)) {
    throw std::runtime_error(UNTRUSTED_URL_MESSAGE);
  }
  ModelOpener opener(transport_);
  console::print_line_flushed("[VocalSep] 正在从 Quorvio 下载模型(~64MB)...");
  fs::path done = download_model(*entry->download_url, model_path, expected_size, expected_hash, opener, clock_);
  console::print_line_flushed("[VocalSep] 模型下载完成: " + model_path.string());
  return done;
}

ModelStore& model_store() {
  if (auto& store = installed_store()) return *store;
  static ModelStore fallback(deployment_catalogue(), default_model_dir());
  return fallback;
}

// Moving the new pointer in destroys the store installed before, so references that model_store
// returned to it must no longer be in use.
void install_model_store(std::unique_ptr<ModelStore> store) { installed_store() = std::move(store); }

}  // namespace qvn::vocal
