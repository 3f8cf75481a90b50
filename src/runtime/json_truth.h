// Python truthiness of JSON values, for settings and ids that count as
// "given" only when non-empty.
#pragma once

#include "base/json.h"

namespace qvn::runtime {

// null, false, 0, 0.0, "", [] and {} are empty; everything else is not.
bool json_is_empty(const json::Json& value);

}  // namespace qvn::runtime
