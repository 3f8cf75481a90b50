// How a failure is shown where a stack trace would go: C++ keeps no trace,
// so the exception's type and message stand in for it.
#pragma once

#include <exception>
#include <string>

namespace qvn::cli {

// The demangled dynamic type of the exception ("std::runtime_error").
std::string exception_type_name(const std::exception& e);
// "<type>: <message>"
std::string failure_trace(const std::exception& e);

}  // namespace qvn::cli
