// The dependency self-check behind "--self-check": probes every component
// the backend loads for real work and reports the ones that fail to load.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qvn::runtime {

// One probe: load returns false (or throws std::system_error) when the
// component cannot be found or loaded; any other exception is not caught.
struct ComponentProbe {
  std::string name;
  std::function<bool()> load;
};

// The thirteen fixed report names, in report order, each mapped to the part
// of this build that does that job.
std::vector<ComponentProbe> default_probes();

// Names of the probes that fail, in probe order.
std::vector<std::string> missing_components(const std::vector<ComponentProbe>& probes);

// {"success": ..., "missing": [...]}
json::Json self_check_report(const std::vector<std::string>& missing);

// Runs the probes, hands the report line (without its line end) to
// print_line and returns 0 when nothing is missing, else 1.
int check_environment(const std::function<void(const std::string&)>& print_line,
                      const std::vector<ComponentProbe>& probes = default_probes());

// Loads the ONNX Runtime shared library (the lib folder beside the
// executable's, the build's lib folder, then the loader's own search) and
// returns its entry point OrtGetApiBase, or nullptr when none loads. The
// library stays loaded; a success is remembered. Turns the runtime's
// telemetry off first (ORT_DISABLE_TELEMETRY=1).
void* onnxruntime_entry();
bool onnxruntime_loadable();

}  // namespace qvn::runtime
