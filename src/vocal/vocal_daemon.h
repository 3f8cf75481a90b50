// The resident vocal-separation mode: serves one JSON request per line of
// standard input until it ends, then returns.
#pragma once

namespace qvn::vocal {

void run_vocal_daemon();

}  // namespace qvn::vocal
