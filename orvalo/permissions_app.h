#pragma once
// The process-wide permission registry every subsystem registers its keys into.

#include "libs/permissions/permissions.h"

namespace orvalo {

// Made on first use, so keys may be registered from any static initialiser.
permissions::App& PermissionsApp();

}  // namespace orvalo
