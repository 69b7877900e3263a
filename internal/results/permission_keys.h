/*
 * Declares the permission constants that code guarding the results pages shares, along with their
 * common key prefix.
 */
#pragma once
// The results keys (namespace "results"), registered with PermissionsApp() in
// this order while the program initialises.

#include "libs/permissions/permissions.h"

namespace orvalo::results {

// Without extern, a const at namespace scope would be private to each source file. Code that runs
// during static initialisation elsewhere may find these not yet initialised.
extern const permissions::Permission PermissionResultsView;
extern const permissions::Permission PermissionResultsExport;
extern const permissions::Permission PermissionResultsDelete;
extern const permissions::Permission PermissionResultsBulkDownload;
extern const permissions::Permission PermissionResultsAPIList;
extern const permissions::Permission PermissionLeaderboardsView;
extern const permissions::Permission PermissionLeaderboardsExport;
extern const permissions::Permission PermissionLeaderboardsSave;
extern const permissions::Permission PermissionLeaderboardsDelete;
extern const permissions::Permission PermissionDriversView;
extern const permissions::Permission PermissionStatisticsView;

// The part before the first dot in each results key.
inline constexpr const char* kPermissionNamespace = "results";

}  // namespace orvalo::results
