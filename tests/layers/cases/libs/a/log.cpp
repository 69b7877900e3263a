#include "pkg/logging/logging.h"
#include "libs/core/error.h"
#include <vector>
