/*
 * Meets every call for vocal separation by reporting the subsystem as unavailable.
 */
#include "vocal/separate_vocals.h"

#include "cli/action.h"

namespace qvn::vocal {

json::Json separate_vocals(const std::string&, const std::string&, const std::optional<std::string>&, bool) {
  cli::subsystem_unavailable("vocal separation");
}

}  // namespace qvn::vocal
