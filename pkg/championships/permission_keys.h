#pragma once
// The championship keys (namespace "championships"), registered with
// PermissionsApp() in this order while the program initialises. The game makes
// the namespace active; until then no group holds them.

#include <vector>

#include "libs/permissions/permissions.h"

namespace orvalo::championships {

extern const permissions::Permission PermissionChampionshipView;
extern const permissions::Permission PermissionChampionshipEdit;
extern const permissions::Permission PermissionChampionshipImport;
extern const permissions::Permission PermissionChampionshipManagePenalties;
extern const permissions::Permission PermissionChampionshipExport;
extern const permissions::Permission PermissionChampionshipDelete;
extern const permissions::Permission PermissionChampionshipViewInactive;
extern const permissions::Permission PermissionChampionshipRegister;
extern const permissions::Permission PermissionChampionshipManageRegistrations;
extern const permissions::Permission PermissionChampionshipAPIStandings;
extern const permissions::Permission PermissionChampionshipAPIList;

// The keys above in registration order.
const std::vector<permissions::Permission>& ChampionshipPermissions();

inline constexpr const char* kPermissionNamespace = "championships";

}  // namespace orvalo::championships
