/*
 * Renders an exception as text from its run-time type; when demangling fails, the mangled name is
 * shown instead.
 */
#include "cli/failure_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace qvn::cli {

std::string exception_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so free must release it.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string failure_trace(const std::exception& e) { return exception_type_name(e) + ": " + e.what(); }

}  // namespace qvn::cli
