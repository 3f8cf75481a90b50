// Inference sessions of the vocal model on ONNX Runtime: the execution
// providers to ask for (Core ML ahead of the CPU where the runtime offers
// it), the session itself, and the device a separation reports.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vocal/mdx_inference.h"

namespace qvn::vocal {

inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";
inline constexpr const char* COREML_PROVIDER = "CoreMLExecutionProvider";
inline constexpr const char* CUDA_PROVIDER = "CUDAExecutionProvider";

struct ProviderRequest {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
};

struct ProviderPlan {
  std::vector<ProviderRequest> providers;  // in the order asked for
  bool gpu_ready = false;                  // the Core ML provider was asked for
};

// The provider list for a session: Core ML (MLComputeUnits CPUAndGPU,
// ModelFormat MLProgram) then the CPU when use_gpu is set and the runtime
// offers Core ML, else the CPU alone. Prints why the CPU alone is used.
ProviderPlan plan_providers(bool use_gpu, const std::vector<std::string>& available);

// The runtime's available providers (loads the runtime; throws when it
// cannot be loaded).
std::vector<std::string> available_providers();

// ['A', 'B']
std::string provider_list_text(const std::vector<std::string>& names);

// True when a CUDA or Core ML provider is among names.
bool has_gpu_provider(const std::vector<std::string>& names);

// The device a separation reports: "GPU" when use_gpu and gpu_ready are set
// and a GPU provider is active, else "CPU".
std::string separation_device(bool use_gpu, bool gpu_ready, const std::vector<std::string>& active);

// One inference session of a model file, with log severity 2 (warnings and
// worse) and the providers of plan_providers(use_gpu, available). Prints the
// providers that became active, and a warning when Core ML was asked for but
// none of the GPU providers is active.
class OnnxVocalModel : public VocalModel {
 public:
  OnnxVocalModel(const std::filesystem::path& model, bool use_gpu);
  OnnxVocalModel(const std::filesystem::path& model, bool use_gpu, const std::vector<std::string>& available);
  ~OnnxVocalModel() override;

  const std::vector<std::string>& providers() const override { return active_; }
  bool gpu_ready() const { return gpu_ready_; }
  ModelOutput run(float* input, const std::array<std::int64_t, 4>& shape) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> active_;
  bool gpu_ready_ = false;
};

// The process's open sessions, by (model path, use_gpu): empty at start,
// filled by the separation driver, never pruned. Not guarded: separations
// of one process run one after another.
using SessionCache = std::map<std::pair<std::string, bool>, std::unique_ptr<OnnxVocalModel>>;
SessionCache& session_cache();

}  // namespace qvn::vocal
