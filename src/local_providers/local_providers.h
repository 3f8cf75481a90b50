// What the rest of the backend uses of the local providers.
#pragma once

#include "local_providers/config.h"  // IWYU pragma: export
#include "local_providers/errors.h"  // IWYU pragma: export
#include "local_providers/openai_compatible.h"  // IWYU pragma: export
