// Python's str() of a JSON value, for texts built from loosely typed
// service replies.
#pragma once

#include <string>

#include "base/json.h"

namespace qvn::asr {

// Texts as they are; numbers as Python prints them; true/false as "True"/
// "False"; null as "None"; lists and objects in Python's repr form.
std::string py_str(const json::Json& value);

}  // namespace qvn::asr
