// The process's own memory figures for benchmarks (Linux /proc).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvn::testing {

// A "VmRSS:" / "VmHWM:" figure of /proc/self/status, in KiB (-1: unknown).
inline long status_kib(const char* key) {
  long value = -1;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, key, std::strlen(key)) == 0) value = std::atol(line + std::strlen(key));
    }
    std::fclose(f);
  }
  return value;
}

// Resets the resident high-water mark (VmHWM) to what is resident now.
inline void reset_peak_resident() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace qvn::testing
