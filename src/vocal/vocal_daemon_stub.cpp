/*
 * Answers a daemon start by reporting the subsystem as unavailable; no request is read.
 */
#include "vocal/vocal_daemon.h"

#include "cli/action.h"

namespace qvn::vocal {

void run_vocal_daemon() { cli::subsystem_unavailable("vocal separation daemon"); }

}  // namespace qvn::vocal
