// The backend's timestamped diagnostic line, silent in standard-input mode.
#pragma once

#include <string_view>

#include "base/clock.h"

namespace qvn::cli {

// Start-up records whether "--local_provider_stdin" is among the arguments;
// false until then.
void set_stdin_mode(bool requested);
bool stdin_mode();

// Prints "[" + local time + "] " + msg as a line on standard output, unless
// in standard-input mode.
void debug_log(std::string_view msg, Clock& clock = system_clock());

}  // namespace qvn::cli
