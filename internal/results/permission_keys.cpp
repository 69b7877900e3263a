/*
 * Creates the permission constants for results, leaderboards, drivers and statistics by
 * registering each one as its initialiser runs. Initialisers within one source file run from top
 * to bottom, so the order of the definitions is the order of registration.
 */
#include "internal/results/permission_keys.h"

#include "orvalo/permissions_app.h"

namespace orvalo::results {

using permissions::Permission;
using permissions::Type;

// A constant function pointer needs no run-time initialisation, so it is ready when the
// definitions below call through it.
constexpr auto NewKey = RegisterPermission;

const Permission PermissionResultsView = NewKey(Type::Read, "results.results.view", "View server results files.");
const Permission PermissionResultsExport = NewKey(Type::Read, "results.results.export", "Export server results files.");
const Permission PermissionResultsDelete = NewKey(Type::Admin, "results.results.delete", "Delete server results files.");
// Fetching files in bulk needs the Admin type, whereas exporting results needs just Read.
const Permission PermissionResultsBulkDownload =
    NewKey(Type::Admin, "results.results.bulk-download", "Download server results files in bulk.");
const Permission PermissionResultsAPIList =
    NewKey(Type::Read, "results.results.api-list",
        "Allow the user to access a results API endpoint at /api/results/list.json");
const Permission PermissionLeaderboardsView = NewKey(Type::Read, "results.leaderboards.view", "View leaderboards.");
// Admin here as well, unlike the export of results above.
const Permission PermissionLeaderboardsExport =
    NewKey(Type::Admin, "results.leaderboards.export", "Export leaderboards as a CSV.");
const Permission PermissionLeaderboardsSave =
    NewKey(Type::Write, "results.leaderboards.save", "Save leaderboard filters that can be shared with a link.");
const Permission PermissionLeaderboardsDelete =
    NewKey(Type::Delete, "results.leaderboards.delete", "Delete saved leaderboard filters.");
const Permission PermissionDriversView = NewKey(Type::Read, "results.drivers.view", "View driver overall stats pages.");
const Permission PermissionStatisticsView =
    NewKey(Type::Read, "results.statistics.view", "View overall results stats page.");

}  // namespace orvalo::results
