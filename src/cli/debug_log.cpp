/*
 * Turns a message into one timestamped console line, or drops it while an atomic, process-wide
 * flag says that the run is in standard-input mode.
 */
#include "cli/debug_log.h"

#include <atomic>
#include <string>

#include "base/console.h"
#include "cli/log_tee.h"

namespace qvn::cli {

namespace {
std::atomic<bool> stdin_mode_flag{false};
}  // namespace

void set_stdin_mode(bool requested) { stdin_mode_flag.store(requested); }

bool stdin_mode() { return stdin_mode_flag.load(); }

void debug_log(std::string_view msg, Clock& clock) {
  if (stdin_mode()) return;
  std::string line = "[" + local_timestamp(clock) + "] ";
  line.append(msg);
  console::print_line(line);
}

}  // namespace qvn::cli
