// The text of the exception a call throws, for tests that pin messages.
#pragma once

#include <exception>
#include <string>

namespace qvn::testing {

// what() of the exception f throws, or "<no error>" when it returns.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace qvn::testing
