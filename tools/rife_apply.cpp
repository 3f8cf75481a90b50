// Runs one interpolation as the timeline renderer does, for tests that stop
// or kill it midway:  rife_apply INPUT OUTPUT TARGET_FRAMES
// Prints "accepted" or the error; exit status 0 or 1.
#include <cstdlib>
#include <exception>
#include <string>

#include "base/console.h"
#include "base/fatal_signal.h"
#include "base/process.h"
#include "interpolation/rife_interpolation.h"

int main(int argc, char** argv) {
  using namespace qvn;
  proc::ignore_sigpipe();
  fatal::install_handlers();
  if (argc != 4) {
    console::print_line_flushed("usage: rife_apply INPUT OUTPUT TARGET_FRAMES", console::Stream::Err);
    return 2;
  }
  try {
    interpolation::apply_rife_interpolation(argv[1], argv[2], std::atoll(argv[3]));
    console::print_line_flushed("accepted");
    return 0;
  } catch (const std::exception& e) {
    console::print_line_flushed(std::string("error: ") + e.what());
    return 1;
  }
}
