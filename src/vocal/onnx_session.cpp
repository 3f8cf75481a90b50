/*
 * Opens ONNX Runtime sessions for the vocal model and runs them. ort_env loads the library once
 * and sets up its API, so it must run before other Ort calls; the constructors and
 * available_providers see to that. A constructor turns plan_providers' list into session options,
 * records in active_ what the runtime accepted, and run then feeds one tensor through the session.
 * Without QVN_HAVE_ORT the same interface is compiled, but opening a session or listing providers
 * throws.
 */
#include "vocal/onnx_session.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/console.h"
#include "runtime/check_requirements.h"

#if QVN_HAVE_ORT
// The runtime is loaded at run time, so a build without it still starts and
// its self-check can report it missing.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT
#endif

namespace qvn::vocal {

namespace {

#if QVN_HAVE_ORT

// The runtime calls this for its own log messages. The severity is range-checked before it indexes
// names, and null strings print as empty.
void ORT_API_CALL forward_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char*,
                              const char* message) {
  static const char* names[] = {"VERBOSE", "INFO", "WARNING", "ERROR", "FATAL"};
  const char* name = severity >= 0 && severity <= 4 ? names[severity] : "?";
  console::print_line(std::string("[onnxruntime] ") + name + " " + (category ? category : "") + ": " +
                          (message ? message : ""),
                      console::Stream::Err);
}

// The runtime's API and the one environment of the process.
Ort::Env& ort_env() {
  static std::once_flag once;
  static Ort::Env* env = nullptr;
  // If the lambda throws, call_once leaves the flag unset, so a later call tries to load the
  // library again.
  std::call_once(once, [] {
    void* entry = runtime::onnxruntime_entry();
    if (!entry) throw std::runtime_error("ONNX Runtime could not be loaded (libonnxruntime.so.1)");
    auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(entry);
    // GetApi returns null when the loaded library is older than the headers this was built with.
    const OrtApi* api = get_base()->GetApi(ORT_API_VERSION);
    if (!api) throw std::runtime_error("the loaded ONNX Runtime does not offer API version " + std::to_string(ORT_API_VERSION));
    // With ORT_API_MANUAL_INIT the C++ wrappers have no API table until this call, so it has to
    // come before the Ort::Env below.
    Ort::InitApi(api);
    // Never deleted, so the environment is still there when the sessions in the static cache are
    // destroyed at exit.
    env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "qvn", forward_log, nullptr);
  });
  return *env;
}

// The name SessionOptions::AppendExecutionProvider knows a provider by.
std::string short_name(const std::string& provider) {
  // "CoreMLExecutionProvider" becomes "CoreML"; a name without the suffix is returned unchanged.
  const std::string suffix = "ExecutionProvider";
  return provider.ends_with(suffix) ? provider.substr(0, provider.size() - suffix.size()) : provider;
}

#endif

}  // namespace

ProviderPlan plan_providers(bool use_gpu, const std::vector<std::string>& available) {
  ProviderPlan plan;
  if (use_gpu) {
    if (std::find(available.begin(), available.end(), COREML_PROVIDER) != available.end()) {
      plan.providers.push_back({COREML_PROVIDER, {{"MLComputeUnits", "CPUAndGPU"}, {"ModelFormat", "MLProgram"}}});
      // Says only that Core ML was requested. Whether the session accepted it shows later in
      // active_.
      plan.gpu_ready = true;
    } else {
      console::print_line_flushed("[VocalSep] CoreML 不可用，使用 CPU");
    }
  } else {
    console::print_line_flushed("[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测");
  }
  // Added in every case, and last, so that the CPU comes after Core ML in the order of preference.
  plan.providers.push_back({CPU_PROVIDER, {}});
  return plan;
}

std::string provider_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

bool has_gpu_provider(const std::vector<std::string>& names) { return device_label(names) == "GPU"; }

// All three conditions count. If Core ML was offered but could not be added, gpu_ready is true
// while active holds only the CPU, and the answer is "CPU".
std::string separation_device(bool use_gpu, bool gpu_ready, const std::vector<std::string>& active) {
  return use_gpu && gpu_ready && has_gpu_provider(active) ? "GPU" : "CPU";
}

SessionCache& session_cache() {
  static SessionCache cache;
  return cache;
}

#if QVN_HAVE_ORT

struct OnnxVocalModel::Impl {
  // An empty handle until the constructor assigns the real session, because the options have to be
  // built first.
  Ort::Session session{nullptr};
  std::vector<std::string> output_names;
};

std::vector<std::string> available_providers() {
  // Called for its effect: the query below needs the API that ort_env initialises.
  ort_env();
  return Ort::GetAvailableProviders();
}

// Without use_gpu the list is empty and the runtime is not queried, since plan_providers looks at
// it only for the GPU.
OnnxVocalModel::OnnxVocalModel(const std::filesystem::path& model, bool use_gpu)
    : OnnxVocalModel(model, use_gpu, use_gpu ? available_providers() : std::vector<std::string>{}) {}

OnnxVocalModel::OnnxVocalModel(const std::filesystem::path& model, bool use_gpu,
                               const std::vector<std::string>& available)
    : impl_(std::make_unique<Impl>()) {
  Ort::Env& env = ort_env();
  ProviderPlan plan = plan_providers(use_gpu, available);
  gpu_ready_ = plan.gpu_ready;
  Ort::SessionOptions options;
  options.SetLogSeverityLevel(2);
  for (const ProviderRequest& p : plan.providers) {
    if (p.name == CPU_PROVIDER) continue;  // always there, always last
    std::unordered_map<std::string, std::string> provider_options(p.options.begin(), p.options.end());
    try {
      options.AppendExecutionProvider(short_name(p.name), provider_options);
      // Reached only when the append did not throw, so active_ lists accepted providers and not
      // merely requested ones.
      active_.push_back(p.name);
    } catch (const Ort::Exception&) {
      // Not in this runtime after all: the session goes on without it, as
      // the warning below reports.
    }
  }
  active_.push_back(CPU_PROVIDER);
  impl_->session = Ort::Session(env, model.c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < impl_->session.GetOutputCount(); ++i) {
    // The allocated name is freed at the end of this statement; push_back has copied it into a
    // string by then.
    impl_->output_names.push_back(impl_->session.GetOutputNameAllocated(i, allocator).get());
  }
  if (impl_->output_names.empty()) throw std::runtime_error("the vocal model has no output");
  console::print_line_flushed("[VocalSep] 实际激活的 EP: " + provider_list_text(active_));
  if (use_gpu && gpu_ready_ && !has_gpu_provider(active_)) {
    console::print_line_flushed("[VocalSep] ⚠️ 警告：请求 CUDA 但 onnxruntime 静默回退到 CPU！");
  }
}

OnnxVocalModel::~OnnxVocalModel() = default;

// Wraps the caller's buffer without copying it, so input must hold the product of the four
// dimensions in floats and stay alive until Run returns. A shape of {1, 4, 3072, 256}, for
// instance, needs 3145728 floats.
ModelOutput OnnxVocalModel::run(float* input, const std::array<std::int64_t, 4>& shape) {
  std::size_t count = 1;
  for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input, count, shape.data(), shape.size());
  const char* input_names[] = {"input"};
  // These pointers refer to the strings in impl_, which do not change after construction.
  std::vector<const char*> output_names;
  for (const std::string& name : impl_->output_names) output_names.push_back(name.c_str());
  std::vector<Ort::Value> outputs = impl_->session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1,
                                                       output_names.data(), output_names.size());
  // Only the first output is kept; the others are released on return. Shared ownership lets the
  // result carry the tensor along instead of copying it.
  auto first = std::make_shared<Ort::Value>(std::move(outputs.at(0)));
  Ort::TensorTypeAndShapeInfo info = first->GetTensorTypeAndShapeInfo();
  std::vector<std::int64_t> dims = info.GetShape();
  // Checked before the copy into out.shape, which has no bounds check of its own, and before the
  // data is read as float.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || dims.size() != 4) {
    throw std::runtime_error("the vocal model's first output is not a float32 tensor of rank 4");
  }
  ModelOutput out;
  std::copy(dims.begin(), dims.end(), out.shape.begin());
  out.data = first->GetTensorData<float>();
  // Keeps the tensor behind out.data alive; the pointer is valid only as long as some copy of this
  // owner exists.
  out.owner = first;
  return out;
}

#else

// Defined even though empty, because the unique_ptr in the class needs a complete type to destroy
// it.
struct OnnxVocalModel::Impl {};

[[noreturn]] static void no_runtime() { throw std::runtime_error("this build has no ONNX Runtime"); }

std::vector<std::string> available_providers() { no_runtime(); }
OnnxVocalModel::OnnxVocalModel(const std::filesystem::path&, bool) { no_runtime(); }
OnnxVocalModel::OnnxVocalModel(const std::filesystem::path&, bool, const std::vector<std::string>&) { no_runtime(); }
OnnxVocalModel::~OnnxVocalModel() = default;
ModelOutput OnnxVocalModel::run(float*, const std::array<std::int64_t, 4>&) { no_runtime(); }

#endif

}  // namespace qvn::vocal
