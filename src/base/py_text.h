// Python's str() of a JSON value, for texts built from loosely typed
// service replies.
#pragma once

#include <string>

#include "base/json.h"

namespace qvn::json {

// Texts as they are; numbers as Python prints them; true/false as "True"/
// "False"; null as "None"; lists and objects in Python's repr form.
std::string py_str(const Json& value);

// Python's float() of a JSON value: numbers and booleans, and texts that
// read as a number. Throws std::invalid_argument with Python's message
// otherwise (std::overflow_error for an integer too large for a double).
double py_float(const Json& value);

}  // namespace qvn::json
