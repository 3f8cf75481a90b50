#include "runtime/check_requirements.h"

#include <dlfcn.h>

#include <curl/curl.h>
#include <fftw3.h>
#include <openssl/evp.h>
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <system_error>

#include "base/paths.h"

namespace qvn::runtime {

namespace {

constexpr const char* kOrtSoname = "libonnxruntime.so.1";

bool curl_linked() { return curl_version_info(CURLVERSION_NOW) != nullptr; }
bool sndfile_linked() { return sf_version_string() != nullptr; }
bool fftw_linked() { return fftwf_version[0] != '\0'; }
bool aes_gcm_linked() { return EVP_aes_256_gcm() != nullptr; }
// Built into the executable itself.
bool built_in() { return true; }

}  // namespace

void* onnxruntime_entry() {
  static std::mutex lock;
  static void* entry = nullptr;
  std::lock_guard guard(lock);
  if (entry) return entry;
  std::vector<std::string> candidates;
  std::error_code ec;
  std::filesystem::path beside = paths::executable_dir().parent_path() / "lib" / kOrtSoname;
  if (std::filesystem::exists(beside, ec)) candidates.push_back(beside.string());
#ifdef QVN_LIB_DIR
  std::filesystem::path build_copy = std::filesystem::path(QVN_LIB_DIR) / kOrtSoname;
  if (std::filesystem::exists(build_copy, ec)) candidates.push_back(build_copy.string());
#endif
  candidates.push_back(kOrtSoname);
  // The official Linux runtime reports every session to Microsoft and keeps
  // a device id, an event queue and debug files in the user's cache and
  // temporary folders unless this is set before it starts. The backend
  // sends nothing of the kind.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  for (const std::string& path : candidates) {
    // Never unloaded: sessions and the runtime's static state live as long
    // as the process.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) continue;
    if (void* symbol = ::dlsym(handle, "OrtGetApiBase")) return entry = symbol;
  }
  return nullptr;
}

bool onnxruntime_loadable() { return onnxruntime_entry() != nullptr; }

std::vector<ComponentProbe> default_probes() {
  // The Python-era names stay in the report; each maps onto what does that
  // job here.
  return {
      {"requests", curl_linked},
      {"dotenv", built_in},
      {"oss2", built_in},
      {"aliyunsdkcore", built_in},
      {"httpx", curl_linked},
      {"pydantic", built_in},
      {"websockets", curl_linked},
      {"ffmpeg", built_in},
      {"numpy", built_in},
      {"soundfile", sndfile_linked},
      {"scipy", fftw_linked},
      {"onnxruntime", onnxruntime_loadable},
      {"Crypto.Cipher.AES", aes_gcm_linked},
  };
}

std::vector<std::string> missing_components(const std::vector<ComponentProbe>& probes) {
  std::vector<std::string> missing;
  for (const ComponentProbe& probe : probes) {
    bool loaded = false;
    try {
      loaded = probe.load();
    } catch (const std::system_error&) {
      loaded = false;
    }
    if (!loaded) missing.push_back(probe.name);
  }
  return missing;
}

json::Json self_check_report(const std::vector<std::string>& missing) {
  json::Json report = json::Json::object();
  report["success"] = missing.empty();
  report["missing"] = json::Json::array();
  for (const std::string& name : missing) report["missing"].push_back(name);
  return report;
}

int check_environment(const std::function<void(const std::string&)>& print_line,
                      const std::vector<ComponentProbe>& probes) {
  std::vector<std::string> missing = missing_components(probes);
  print_line(json::dumps(self_check_report(missing)));
  return missing.empty() ? 0 : 1;
}

}  // namespace qvn::runtime
