#include "vocal/vocal_daemon.h"

#include <stdexcept>

namespace qvn::vocal {

void run_vocal_daemon() { throw std::runtime_error("vocal separation daemon is not available in this build"); }

}  // namespace qvn::vocal
