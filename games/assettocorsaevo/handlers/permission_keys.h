#pragma once
// The game's permission keys, in the "assetto-corsa-evo" namespace; registered
// while the program initialises.

#include <vector>

#include "libs/permissions/permissions.h"

namespace orvalo::assettocorsaevo {

extern const permissions::Permission PermissionBalanceOfPerformanceEdit;
extern const permissions::Permission PermissionBalanceOfPerformanceDelete;
extern const permissions::Permission PermissionCarListView;
extern const permissions::Permission PermissionCrashDumpsView;

// The four in registration order.
const std::vector<permissions::Permission>& GamePermissions();

}  // namespace orvalo::assettocorsaevo
